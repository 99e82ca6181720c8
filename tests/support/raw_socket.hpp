#pragma once

// The raw socket calls that tests need beyond the hand-off's own
// (light/socket.hpp): a socket at a port the system picks, a nonblocking
// look at a connection, and the ways a misbehaving peer closes. POSIX
// sockets; Winsock on Windows.

#include "light/socket.hpp"

namespace norv::test {

// A socket bound to 127.0.0.1 at a free port, listening when asked; NO_SOCKET
// on failure. A bound socket that never listens holds a port that refuses
// connections.
[[nodiscard]] SocketHandle loopback_socket(bool listening, int& port);

// Ends both directions; a thread blocked in accept or a read on it returns.
void shut_down(SocketHandle socket);

// Closes with a reset instead of an orderly close.
void close_with_reset(SocketHandle socket);

// True while the peer has neither closed nor sent anything (never waits).
[[nodiscard]] bool open_and_silent(SocketHandle socket);

// The local port the socket is bound to, 0 while it is unbound, -1 on failure.
[[nodiscard]] int bound_port(SocketHandle socket);

// True while `socket` names an open socket of this process.
[[nodiscard]] bool is_open_socket(SocketHandle socket);

}  // namespace norv::test
