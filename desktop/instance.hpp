#pragma once

// The primary instance's side of the hand-off: accepts later launches on the
// listening socket from become_primary (light/instance.hpp).
//
// Per connection: read until a line feed, the peer's close or MAX_MESSAGE
// bytes → parse {"v": 1, "paths": [texts]} → reply "ok" → on_paths(paths).
// Anything else (bad JSON, other version, a non-text path, a read or reply
// failure or time-out) closes the connection without a reply or a call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "light/instance.hpp"

namespace norv {

using PathsHandler = std::function<void(const std::vector<std::string>&)>;

struct ServeOptions {
  double timeout = 5.0;             // seconds for each read and for the reply
  std::function<void()> on_stopped;  // called when the accept loop has ended
};

// Starts the accept loop on the thread "norv-instance"; each connection gets
// an unnamed thread of its own, so `on_paths` may run on several threads at
// once. The loop ends when accepting fails (the socket was shut down).
void serve(int listener, PathsHandler on_paths, ServeOptions options = {});

// The paths of a received message, or absent when it must be dropped.
[[nodiscard]] std::optional<std::vector<std::string>> parse_hand_off(const std::string& data);

}  // namespace norv
