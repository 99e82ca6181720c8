#pragma once

// The few TCP calls of the hand-off, over the system's sockets (POSIX
// sockets; Winsock on Windows). Loopback IPv4 only. Links only the C++
// runtime and the system's socket library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace norv {

// A socket of the system: a descriptor on POSIX systems, a SOCKET on Windows.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle NO_SOCKET = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

// Closes the socket; NO_SOCKET is ignored.
void close_socket(SocketHandle socket);

// Owns one socket and closes it.
class Socket {
 public:
  explicit Socket(SocketHandle socket = NO_SOCKET) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close_socket(socket_); }
  [[nodiscard]] SocketHandle get() const { return socket_; }
  [[nodiscard]] bool valid() const { return socket_ != NO_SOCKET; }
  SocketHandle release() { return std::exchange(socket_, NO_SOCKET); }

 private:
  SocketHandle socket_;
};

// A new IPv4 TCP socket that no started program inherits; NO_SOCKET when the
// system gives none (on Windows the socket library is started on first use).
[[nodiscard]] SocketHandle tcp_socket();

// The calling thread's last socket failure (errno; WSAGetLastError on Windows).
[[nodiscard]] int last_socket_error();

// Binds to 127.0.0.1:port and listens; false on failure.
bool bind_loopback_and_listen(SocketHandle socket, int port, int backlog);

// The local port the socket is bound to; 0 when unbound or on failure.
[[nodiscard]] int local_port(SocketHandle socket);

// Connects to 127.0.0.1:port within `timeout` seconds; afterwards each send
// and read waits at most `timeout` seconds. False on failure or time-out.
bool connect_loopback(SocketHandle socket, int port, double timeout);

// Each later send and read waits at most `seconds`; false on failure.
bool set_timeouts(SocketHandle socket, double seconds);

// Waits at most `seconds` until something can be read from the socket (or
// it is closed); false on time-out or failure. Reads nothing.
[[nodiscard]] bool wait_readable(SocketHandle socket, double seconds);

// Lets the system's socket tables name this process as the socket's owner
// before the other end asks who holds it. Windows names it from the start;
// Wine, which runs the Windows build here, names a socket's process only once
// the process has read from a socket it connected (never for an accepted
// one); a look at the socket without waiting does that. Nothing elsewhere.
void declare_owner(SocketHandle socket);

// Sends all of `data`; false on failure or time-out.
bool send_all(SocketHandle socket, const char* data, std::size_t size);

// Makes the socket's close end the connection with a reset: nothing of it
// lingers (no wait after closing on this side's port). False on failure.
bool abort_connection(SocketHandle socket);

// Ends this side's sending: the peer reads an orderly end of the stream once
// it has read everything sent before. False on failure.
bool shutdown_sending(SocketHandle socket);

// Reads at most `size` bytes: their count, 0 when the peer has closed, -1 on
// failure or time-out. An interrupted read is tried again.
[[nodiscard]] long receive_some(SocketHandle socket, char* buffer, std::size_t size);

// Accepts one connection: its socket, or NO_SOCKET with last_socket_error() set.
[[nodiscard]] SocketHandle accept_connection(SocketHandle listener);

// What a failed accept means for the accept loop.
enum class AcceptFailure {
  again,    // interrupted, or a connection given up before it was taken
  passing,  // out of descriptors, buffers or memory for now
  gone,     // the listener is closed: no later accept can succeed
};
[[nodiscard]] AcceptFailure classify_accept_failure(int error);

// The system's text for a socket failure.
[[nodiscard]] std::string socket_error_text(int error);

}  // namespace norv
