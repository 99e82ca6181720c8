// POSIX sockets for the hand-off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "light/instance.hpp"
#include "light/socket.hpp"

namespace norv {

namespace {

// Port 0 is a valid input for binding: the system then picks a port, which local_port reads back.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Splits whole seconds from the rest: 2.5 becomes 2 s and 500000 µs.
timeval to_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "never"
  return tv;
}

}  // namespace

// POSIX systems refuse a second bind of a bound address unless both sockets
// ask for reuse; the listener never asks, so nothing is needed here.
bool set_exclusive_address_use(SocketHandle) { return true; }

void close_socket(SocketHandle socket) {
  if (socket >= 0) ::close(socket);
}

// The close-on-exec flag is set at creation, so a program started by this process does not inherit
// the socket and keep the port taken.
SocketHandle tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int last_socket_error() { return errno; }

bool bind_loopback_and_listen(SocketHandle socket, int port, int backlog) {
  sockaddr_in addr = loopback(port);
  return ::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(socket, backlog) == 0;
}

// 0 can stand for failure because a bound socket never has port 0.
int local_port(SocketHandle fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

bool connect_loopback(SocketHandle fd, int port, double timeout) {
  // Non-blocking mode serves only the connect, so that poll can limit its wait; the old flags
  // return afterwards, and later sends and reads block up to their timeouts.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      // Rounding up keeps a wait below one millisecond from becoming 0, which would not wait at
      // all. After a signal the full timeout starts again.
      r = poll(&p, 1, static_cast<int>(std::ceil(timeout * 1000)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // Writable means only that the attempt has ended, a refused one included; SO_ERROR tells
    // whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
  }
  if (fcntl(fd, F_SETFL, flags) < 0) return false;
  return set_timeouts(fd, timeout);
}

bool set_timeouts(SocketHandle fd, double seconds) {
  timeval tv = to_timeval(seconds);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool send_all(SocketHandle fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE. A call
    // may take only part of the data, so the loop goes on from `sent`.
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool wait_readable(SocketHandle fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(std::ceil(seconds * 1000)));
  } while (r < 0 && errno == EINTR);
  // Also true when the peer has closed; the next read then returns 0.
  return r > 0;
}

void declare_owner(SocketHandle) {}

bool abort_connection(SocketHandle fd) {
  // Lingering for zero seconds makes the later close reset the connection and drop unsent data;
  // nothing is closed here.
  linger reset{1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

bool shutdown_sending(SocketHandle fd) { return ::shutdown(fd, SHUT_WR) == 0; }

long receive_some(SocketHandle fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // 0 means the peer ended its side, while -1 covers a timeout as well as an error.
  return n < 0 ? -1 : static_cast<long>(n);
}

// An accepted socket does not inherit close-on-exec from the listener, so it is asked for again.
SocketHandle accept_connection(SocketHandle listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

AcceptFailure classify_accept_failure(int error) {
  if (error == EINTR || error == ECONNABORTED) return AcceptFailure::again;
  if (error == EBADF || error == EINVAL || error == ENOTSOCK) return AcceptFailure::gone;
  // Everything else, such as running out of descriptors, leaves the listener itself usable.
  return AcceptFailure::passing;
}

std::string socket_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace norv
