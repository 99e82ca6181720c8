#pragma once

// The single-instance hand-off: the first process binds the fixed loopback
// port and owns the window; later launches send it their paths and end.
//
// Message: one JSON object {"v": 1, "paths": [...]} on one line ending in a
// line feed, plain ASCII (everything else escaped). Reply: the two bytes "ok",
// only for an accepted message.

#include <optional>
#include <string>
#include <vector>

#include "light/socket.hpp"

namespace norv {

inline constexpr int INSTANCE_PORT = 48731;
inline constexpr int INSTANCE_BACKLOG = 16;
inline constexpr std::size_t MAX_MESSAGE = 4194304;  // the primary stops reading here

// A listening socket on 127.0.0.1:port, or absent when the port cannot be
// taken. No address reuse; exclusive address use where the system offers it.
// The socket stays open until the process ends.
[[nodiscard]] std::optional<SocketHandle> become_primary(int port = INSTANCE_PORT);

struct HandOffOptions {
  int port = INSTANCE_PORT;
  int attempts = 20;
  double timeout = 2.0;     // seconds for connecting, sending and the reply
  double retry_wait = 0.1;  // seconds between failed attempts
};

// Hands `paths` to the running window; true exactly when it answered "ok".
// A connection, send or read that fails is tried again; any other answer
// ends the attempts. Paths that are not UTF-8 cannot be sent: false.
bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options = {});

// The message for `paths`, line feed included; throws when a path is not UTF-8.
[[nodiscard]] std::string hand_off_message(const std::vector<std::string>& paths);

// Sets the option that keeps other processes from binding the same address
// (SO_EXCLUSIVEADDRUSE on Windows; nothing elsewhere). False on failure.
bool set_exclusive_address_use(SocketHandle socket);

}  // namespace norv
