/*
 * Does for Winsock what tests need from raw loopback sockets: bind one, end it, reset it, and look
 * at its state. SocketHandle is cast to SOCKET at each Winsock call, and loopback_socket calls
 * tcp_socket before any of them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "raw_socket.hpp"

namespace norv::test {

namespace {
SOCKET native(SocketHandle s) { return static_cast<SOCKET>(s); }
}  // namespace

SocketHandle loopback_socket(bool listening, int& port) {
  SocketHandle s = tcp_socket();  // starts Winsock
  // Port 0 asks the system for a free port; the caller learns it through port, which is written
  // only on success.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == NO_SOCKET || ::bind(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(native(s), 8) != 0)) {
    close_socket(s);
    return NO_SOCKET;
  }
  port = bound_port(s);
  return s;
}

void shut_down(SocketHandle socket) { ::shutdown(native(socket), SD_BOTH); }

void close_with_reset(SocketHandle socket) {
  // Lingering on for zero seconds turns closesocket into an abort, so the peer sees a reset.
  linger reset{1, 0};
  ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  ::closesocket(native(socket));
}

bool open_and_silent(SocketHandle socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(socket), &readable);
  // A zero timeout makes select a poll that returns at once. Data or a close gives 1 and an error
  // gives -1, so both make the function return false. Winsock ignores the first argument of
  // select.
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &now) == 0;  // nothing to read, no close seen
}

int bound_port(SocketHandle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return WSAGetLastError() == WSAEINVAL ? 0 : -1;  // Winsock names no address before the bind
  }
  return ntohs(addr.sin_port);
}

bool is_open_socket(SocketHandle socket) {
  // Every socket has a type, so this query fails only when the handle names no usable socket.
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(native(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

}  // namespace norv::test
