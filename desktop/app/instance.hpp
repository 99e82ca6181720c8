#pragma once

// The primary instance's side of the hand-off: accepts later launches on the
// listening socket from become_primary (light/instance.hpp).
//
// Per connection: the peer must be a process of this user, else the
// connection is closed at once with a reset, unread and unanswered (a
// WARNING once per run of such refusals) → read until a line feed, the
// peer's close or MAX_MESSAGE bytes → parse {"v": 1, "paths": [texts]} (with
// "pathsEscaped", paths that are no UTF-8, light/instance.hpp) → reply "ok"
// → on_paths(paths). Anything else (bad JSON, other version, a non-text path,
// a read failure or time-out) is refused: the reply "no" and no call. After
// a reply the primary waits (at most `timeout`) for the launch to close
// first, so that no closed connection lingers on the fixed port. At most
// `max_connections` are handled at once: another local user cannot use up
// the window's descriptors or threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "light/instance.hpp"
#include "platform/peer_user.hpp"
#include "platform/window.hpp"

namespace norv {

using PathsHandler = std::function<void(const std::vector<std::string>&)>;

struct ServeOptions {
  double timeout = 5.0;             // seconds for each read and for the reply
  std::function<void()> on_stopped;  // called when the accept loop has ended
  double accept_pause = 0.1;        // seconds to wait after a passing accept failure
  int max_connections = 8;          // handled at once; the rest wait in the backlog
  // Accepts one connection on the listener: its socket, or NO_SOCKET with
  // last_socket_error() set. Absent: the system's accept.
  std::function<SocketHandle(SocketHandle listener)> accept;
  // Whether the peer of an accepted connection is a process of this user;
  // runs on the connection's thread before anything is read. Absent: the
  // system's check (platform::peer_is_same_user, waiting for the peer's
  // first bytes when its owner is not known at once).
  std::function<bool(SocketHandle connection)> same_user = {};
};

// Starts the accept loop on the thread "norv-instance"; each connection gets
// an unnamed thread of its own (at most `max_connections` at a time), so
// `on_paths` may run on several threads at once. A passing accept failure (no descriptors or buffers left) is retried
// after `accept_pause`; the loop ends only when the listener is gone (shut
// down or closed).
void serve(SocketHandle listener, PathsHandler on_paths, ServeOptions options = {});

// Paths handed over while the window is still starting wait here, in the
// order they came; `open` hands them to the window's handler, and every
// later delivery goes straight to it. Any thread may call either.
class PathsInbox {
 public:
  void deliver(const std::vector<std::string>& paths);
  void open(PathsHandler handler);

 private:
  std::mutex mutex_;  // held while the handler runs, which keeps the order
  PathsHandler handler_;
  std::vector<std::vector<std::string>> waiting_;
};

// The window's handler for handed-over paths: `add_paths` with them when
// there are any, then restore the window and switch its always-on-top on and
// off again, which brings it in front. Failures of the window calls are ignored.
[[nodiscard]] PathsHandler window_on_paths(PathsHandler add_paths, std::shared_ptr<Window> window);

// The paths of a received message, or absent when it must be dropped.
[[nodiscard]] std::optional<std::vector<std::string>> parse_hand_off(const std::string& data);

}  // namespace norv
