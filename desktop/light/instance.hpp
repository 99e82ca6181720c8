#pragma once

// The single-instance hand-off: the first process binds the fixed loopback
// port and owns the window; later launches send it their paths and end.
// While another user's process holds the fixed port, this user's window
// serves on a port of its own instead (start_instance).
//
// Message: one JSON object {"v": 1, "paths": [...]} on one line ending in a
// line feed, plain ASCII (everything else escaped). When a path is no UTF-8
// (Linux paths are bytes), "paths" holds the texts to read and
// "pathsEscaped" every path escaped (light/byte_text.hpp). Reply: the two
// bytes "ok", only for an accepted message.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "light/socket.hpp"
#include "platform/peer_user.hpp"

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
  // Who holds the other end of a connection (the socket that the listener
  // accepted), and who holds the listener on a port. Empty: the system's
  // lookups (platform::peer_owner, platform::listener_owner).
  std::function<platform::PeerOwner(SocketHandle connection)> peer_owner = {};
  std::function<platform::PeerOwner(int port)> listener_owner = {};
  // Waits `seconds`: between attempts, and between looks at an owner that is
  // not named yet. Empty: the calling thread sleeps.
  std::function<void(double seconds)> sleep = {};
};

enum class HandOffResult {
  delivered,  // the window answered "ok"
  failed,     // no answer, or another answer
  foreign,    // the port is held by another user's process: nothing was sent
};

// Hands `paths` to the running window. Before anything is sent, the listening
// end must belong to this user: the port is one for the whole machine, and
// another user's listener would learn the file names and keep the window
// from opening. A connection whose listener has not taken it yet (its owner
// not named yet) is asked about again while this user's process listens
// there; a connection, a send or a read that fails is tried again; any other
// answer ends the attempts. `foreign` at once when another user's process
// holds the listener (on macOS, where other users' sockets are never seen:
// when no process of this user does).
HandOffResult hand_off(const std::vector<std::string>& paths, const HandOffOptions& options = {});

// How a launch goes on: it has handed its paths over and ends, or it opens
// the window, serving later launches on `listener` when there is one.
struct LaunchOutcome {
  bool delivered = false;
  std::optional<SocketHandle> listener;
  bool port_foreign = false;  // the fixed port is held by another user's process
};

struct LaunchOptions {
  HandOffOptions hand_off;  // its port is the fixed one
  // Where this user's window notes the port of its own that it serves on
  // while another user holds the fixed one (own_port_file() when empty).
  std::filesystem::path own_port_file;
};

inline constexpr int OWN_PORT_ATTEMPTS = 5;

// The start of every launch that opens or reaches the window:
//   1. bind the fixed port: this process is the primary, unless this user's
//      window already serves on a port of its own (the file names it, a
//      process of this user listens there): then the paths go there;
//   2. else hand the paths to the window on the fixed port;
//   3. another user's process holds the fixed port: hand the paths to this
//      user's window on its own port; when there is none, listen on a port
//      the system picks and note it in the file (the first launch to note
//      one wins; a later one hands its paths to the winner's window).
// No other user can take a port that this user's window holds, nor write
// the file in this user's folder; a port the file names is owner-checked
// like the fixed one.
[[nodiscard]] LaunchOutcome start_instance(const std::vector<std::string>& paths, const LaunchOptions& options = {});

// The file of this user's own port: "window.port" in the data folder.
[[nodiscard]] std::filesystem::path own_port_file();
// The port the file names, or absent (no file, not this user's, not a port).
[[nodiscard]] std::optional<int> read_own_port(const std::filesystem::path& file);
// Notes `port` in the file unless the file exists: false when it does (or it
// cannot be written). The file appears whole, with its port, or not at all.
bool claim_own_port(const std::filesystem::path& file, int port);
// Removes the file when it still names `port`.
void forget_own_port(const std::filesystem::path& file, int port);

// hand_off(...) == delivered.
bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options = {});

// The message for `paths`, line feed included.
[[nodiscard]] std::string hand_off_message(const std::vector<std::string>& paths);

// Sets the option that keeps other processes from binding the same address
// (SO_EXCLUSIVEADDRUSE on Windows; nothing elsewhere). False on failure.
bool set_exclusive_address_use(SocketHandle socket);

}  // namespace norv
