#include "app/instance.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_input.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "light/byte_text.hpp"

namespace norv {

namespace {

constexpr std::size_t READ_PIECE = 65536;

// Connections handled at once; the accept loop waits for a free one, and
// later launches wait in the listener's backlog meanwhile.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  void take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

// What every connection thread shares with the accept loop.
struct Service {
  Service(PathsHandler handler, ServeOptions o) : on_paths(std::move(handler)), options(std::move(o)) {}
  PathsHandler on_paths;
  ServeOptions options;
  Slots slots{std::max(1, options.max_connections)};
  // Within a run of refusals of other users' connections, the log says it
  // once: another user could otherwise fill it.
  std::atomic<bool> refusing{false};
};

// Reads until the launch closes its end, fails, or `bound` seconds have
// passed. The launch closes as soon as it has read a reply; closing after it
// leaves the connection's wait after closing (TIME_WAIT) with the launch's
// passing port rather than with the fixed one, which a window opened right
// after this one closes must be able to bind.
void wait_for_close(SocketHandle fd, double bound) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
  char rest[4096];
  while (std::chrono::steady_clock::now() < deadline && receive_some(fd, rest, sizeof rest) > 0) {
  }
}

// Every refusal answers "no" (never "ok"), which ends the launch's wait at
// once, and lets the launch close first, as an accepted hand-off does.
void refuse(SocketHandle fd, double bound) {
  static constexpr char NO[] = {'n', 'o'};
  if (send_all(fd, NO, sizeof NO)) wait_for_close(fd, bound);
}

void handle(SocketHandle fd, Service& service) {
  Socket conn(fd);
  if (!set_timeouts(fd, service.options.timeout)) return;
  declare_owner(fd);
  const double bound = service.options.timeout;
  const auto& same_user = service.options.same_user;
  if (!(same_user ? same_user(fd) : platform::peer_is_same_user(fd, bound))) {
    // Another user's launch, or an owner that cannot be found: closed at
    // once, unread and unanswered, with a reset, so that it holds neither a
    // descriptor nor the fixed port. Nothing of it reaches the log.
    if (!service.refusing.exchange(true)) log::get("instance")->warn("Başka bir kullanıcının bağlantısı reddedildi");
    abort_connection(fd);
    return;
  }
  service.refusing = false;
  std::string data;
  std::vector<char> piece(READ_PIECE);
  while (data.size() < MAX_MESSAGE && (data.empty() || data.back() != '\n')) {
    // Never past MAX_MESSAGE, so a message that long can never parse.
    std::size_t want = std::min(piece.size(), MAX_MESSAGE - data.size());
    long n = receive_some(fd, piece.data(), want);
    if (n < 0) {  // failed or timed out
      refuse(fd, bound);
      return;
    }
    if (n == 0) break;
    data.append(piece.data(), static_cast<std::size_t>(n));
  }
  auto paths = parse_hand_off(data);
  if (!paths) {
    refuse(fd, bound);
    return;
  }
  static constexpr char OK[] = {'o', 'k'};
  if (!send_all(fd, OK, sizeof OK)) return;
  log::get("instance")->info("Başka bir başlatmadan {} yol alındı", paths->size());
  service.on_paths(*paths);
  wait_for_close(fd, bound);
}

}  // namespace

std::optional<std::vector<std::string>> parse_hand_off(const std::string& data) {
  nlohmann::json message = parse_outside_json(data);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto v = message.find("v");
  // Exactly the number 1 (1.0 compares equal as well; true does not).
  if (v == message.end() || !v->is_number() || *v != 1) return std::nullopt;
  auto list = message.find("paths");
  if (list == message.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(list->size());
  for (const auto& p : *list) {
    if (!p.is_string()) return std::nullopt;
    paths.push_back(p.get<std::string>());
  }
  // Paths that are no UTF-8 come escaped beside the texts to read, all of them.
  auto escaped = message.find(escaped_key("paths"));
  if (escaped == message.end()) return paths;
  if (!escaped->is_array() || escaped->size() != paths.size()) return std::nullopt;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& e = (*escaped)[i];
    auto bytes = e.is_string() ? unescape_bytes(e.get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) return std::nullopt;
    paths[i] = std::move(*bytes);
  }
  return paths;
}

void PathsInbox::deliver(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (handler_) handler_(paths);
  else waiting_.push_back(paths);
}

void PathsInbox::open(PathsHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  for (const auto& paths : waiting_) handler_(paths);
  waiting_.clear();
}

PathsHandler window_on_paths(PathsHandler add_paths, std::shared_ptr<Window> window) {
  return [add_paths = std::move(add_paths), window = std::move(window)](const std::vector<std::string>& paths) {
    if (!paths.empty()) add_paths(paths);
    auto attempt = [](auto&& call) {
      try {
        call();
      } catch (const std::exception&) {
        // The window may be closing; bringing it forward is best effort.
      }
    };
    attempt([&] { window->restore(); });
    attempt([&] { window->set_on_top(true); });
    attempt([&] { window->set_on_top(false); });
  };
}

void serve(SocketHandle listener, PathsHandler on_paths, ServeOptions options) {
  auto service = std::make_shared<Service>(std::move(on_paths), std::move(options));
  start_thread("norv-instance", [listener, service] {
    const ServeOptions& o = service->options;
    bool failing = false;  // within a run of passing failures, logged once
    for (;;) {
      service->slots.take();
      SocketHandle fd = o.accept ? o.accept(listener) : accept_connection(listener);
      if (fd == NO_SOCKET) {
        int err = last_socket_error();
        service->slots.give_back();
        AcceptFailure failure = classify_accept_failure(err);
        if (failure == AcceptFailure::again) continue;
        if (failure == AcceptFailure::gone) break;
        // Out of descriptors, buffers or memory for now: later launches must
        // still find the service, so wait a little and go on.
        if (!failing) {
          log::get("instance")->warn("Bağlantı kabul edilemedi, yeniden denenecek: {}",
                                     socket_error_text(err));
        }
        failing = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(o.accept_pause));
        continue;
      }
      failing = false;
      try {
        start_thread("", [fd, service] {
          struct GiveBack {
            Slots& slots;
            ~GiveBack() { slots.give_back(); }
          } give_back{service->slots};
          handle(fd, *service);
        });
      } catch (const std::exception&) {
        // No thread for it now: the launch tries again.
        close_socket(fd);
        service->slots.give_back();
      }
    }
    if (o.on_stopped) o.on_stopped();
  });
}

}  // namespace norv
