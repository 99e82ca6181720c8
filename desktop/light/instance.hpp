#pragma once

// The single-instance hand-off: the first process binds the fixed loopback
// port and owns the window; later launches send it their paths and end.

#include <optional>
#include <string>
#include <vector>

namespace norv {

inline constexpr int INSTANCE_PORT = 48731;

// A listening socket on 127.0.0.1:port, or absent when another process holds it.
[[nodiscard]] std::optional<int> become_primary(int port = INSTANCE_PORT);

// Hands `paths` to the running window; true when it answered "ok".
bool send_to_primary(const std::vector<std::string>& paths, int port = INSTANCE_PORT);

}  // namespace norv
