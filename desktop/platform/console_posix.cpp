/*
 * Writes straight to the standard descriptors and turns blocked signals into return values of
 * wait(). The constructor blocks the set and saves the calling thread's mask, which the destructor
 * puts back on the thread that runs it, so both belong on the same thread.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace norv::platform {

namespace {

int fd_of(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool is_terminal(Stream stream) { return ::isatty(fd_of(stream)) == 1; }

void write_text(Stream stream, std::string_view text) {
  const int fd = fd_of(stream);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Interrupted before a byte went out, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may be partial: after 3 of 10 bytes, the next round sends the other 7.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The signals are blocked in every thread and taken by sigwait, so no
// handler runs at an arbitrary point of another thread.
struct Interrupts::State {
  sigset_t set = interrupt_signals();
  sigset_t before{};
};

Interrupts::Interrupts() : state_(std::make_unique<State>()) {
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->before);
}

Interrupts::~Interrupts() { pthread_sigmask(SIG_SETMASK, &state_->before, nullptr); }

Interrupts::Kind Interrupts::wait() {
  for (;;) {
    int signal = 0;
    if (sigwait(&state_->set, &signal) != 0) continue;
    return signal == SIGINT ? Kind::interrupt : Kind::end;
  }
}

}  // namespace norv::platform
