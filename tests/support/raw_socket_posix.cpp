/*
 * Opens IPv4 TCP sockets on the loopback address for tests, ends their connections in chosen ways
 * and reports their state through POSIX calls. A socket from loopback_socket is bound, and listens
 * only on request; the caller owns it and closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "raw_socket.hpp"

namespace norv::test {

SocketHandle loopback_socket(bool listening, int& port) {
  SocketHandle fd = tcp_socket();
  // The port stays 0, so bind takes a free port from the system, and bound_port reads back which
  // one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    close_socket(fd);
    return NO_SOCKET;
  }
  port = bound_port(fd);
  return fd;
}

void shut_down(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

void close_with_reset(SocketHandle socket) {
  // Lingering on for zero seconds makes close drop unsent data and send a reset instead of a
  // normal end.
  linger reset{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(socket);
}

bool open_and_silent(SocketHandle socket) {
  char c;
  // MSG_PEEK leaves a waiting byte in the queue. A peer that has closed gives 0 here, not an
  // error, so it does not count as silent.
  auto n = ::recv(socket, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int bound_port(SocketHandle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool is_open_socket(SocketHandle socket) { return fcntl(socket, F_GETFD) != -1; }

}  // namespace norv::test
