#pragma once

// The single-instance hand-off: the first process binds the fixed loopback
// port and owns the window; later launches send it their paths and end.
//
// Message: one JSON object {"v": 1, "paths": [...]} on one line ending in a
// line feed, plain ASCII (everything else escaped). When a path is no UTF-8
// (Linux paths are bytes), "paths" holds the texts to read and
// "pathsEscaped" every path escaped (light/byte_text.hpp). Reply: the two
// bytes "ok", only for an accepted message.

#include <functional>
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
  // Whether the listening end of a connection belongs to a process of this
  // user. Empty: the system's check (platform::peer_is_same_user).
  std::function<bool(SocketHandle connection)> same_user = {};
};

enum class HandOffResult {
  delivered,  // the window answered "ok"
  failed,     // no answer, or another answer
  foreign,    // the port is held by another user's process: nothing was sent
};

// Hands `paths` to the running window. Before anything is sent, the listening
// end must belong to this user: the port is one for the whole machine, and
// another user's listener would learn the file names and keep the window
// from opening. A connection, a listener of another user (its owner may not
// be known yet), a send or a read that fails is tried again; any other answer
// ends the attempts. `foreign` when the last attempt met another user's listener.
HandOffResult hand_off(const std::vector<std::string>& paths, const HandOffOptions& options = {});

// hand_off(...) == delivered.
bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options = {});

// The message for `paths`, line feed included.
[[nodiscard]] std::string hand_off_message(const std::vector<std::string>& paths);

// Sets the option that keeps other processes from binding the same address
// (SO_EXCLUSIVEADDRUSE on Windows; nothing elsewhere). False on failure.
bool set_exclusive_address_use(SocketHandle socket);

}  // namespace norv
