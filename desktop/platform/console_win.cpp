#include <windows.h>

#include <io.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/console.hpp"
#include "platform/wide.hpp"

namespace norv::platform {

namespace {

int fd_of(Stream stream) { return stream == Stream::out ? 1 : 2; }

// The handle behind the C runtime's descriptor, which the start-up points at
// the parent's console when it attaches to one (light/cli.hpp); the
// process's standard handle when the descriptor has none.
HANDLE handle_of(Stream stream) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_of(stream)));
  if (handle && handle != INVALID_HANDLE_VALUE) return handle;
  return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Interrupts::Kind> kinds;
};

// The console's handler takes no context: it reaches the one live
// Interrupts object's queue through this pointer, set and cleared with it.
std::mutex queue_mutex;
Queue* live_queue = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  {
    std::lock_guard hold(queue_mutex);
    if (!live_queue) return FALSE;
    std::lock_guard lock(live_queue->mutex);
    live_queue->kinds.push_back(ending ? Interrupts::Kind::end : Interrupts::Kind::interrupt);
    live_queue->cv.notify_all();
  }
  // The system ends the process once this returns from a closing event: it
  // waits here until the command has ended the process itself (or the
  // system's own grace time runs out).
  if (ending) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

bool is_terminal(Stream stream) { return is_console(handle_of(stream)); }

void write_text(Stream stream, std::string_view text) {
  if (text.empty()) return;
  HANDLE handle = handle_of(stream);
  if (is_console(handle)) {
    std::wstring wide = win::to_wide(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // A pipe or a file: the bytes as they are, through the C runtime's
  // descriptor (which the start-up may have pointed at the parent's console).
  const int fd = fd_of(stream);
  while (!text.empty()) {
    int n = _write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Interrupts::State {
  Queue queue;
};

Interrupts::Interrupts() : state_(std::make_unique<State>()) {
  {
    std::lock_guard hold(queue_mutex);
    live_queue = &state_->queue;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

Interrupts::~Interrupts() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard hold(queue_mutex);
  live_queue = nullptr;
}

Interrupts::Kind Interrupts::wait() {
  std::unique_lock lock(state_->queue.mutex);
  state_->queue.cv.wait(lock, [&] { return !state_->queue.kinds.empty(); });
  Kind kind = state_->queue.kinds.front();
  state_->queue.kinds.pop_front();
  return kind;
}

}  // namespace norv::platform
