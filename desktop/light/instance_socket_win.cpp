// Winsock for the hand-off. Without SO_EXCLUSIVEADDRUSE another process
// could bind the hand-off port beside the primary by asking for address
// reuse. Links ws2_32 (and user32 for the foreground).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cmath>
#include <string>

#include "light/instance.hpp"
#include "light/socket.hpp"
#include "platform/wide.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace norv {

namespace {

// Winsock is started once per process, on first use, and never stopped.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET native(SocketHandle s) { return static_cast<SOCKET>(s); }

}  // namespace

bool set_exclusive_address_use(SocketHandle socket) {
  BOOL on = TRUE;
  return setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) ==
         0;
}

void close_socket(SocketHandle socket) {
  if (socket != NO_SOCKET) closesocket(native(socket));
}

SocketHandle tcp_socket() {
  if (!winsock_started()) return NO_SOCKET;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s);
}

int last_socket_error() { return WSAGetLastError(); }

bool bind_loopback_and_listen(SocketHandle socket, int port, int backlog) {
  sockaddr_in addr = loopback(port);
  return bind(native(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
         listen(native(socket), backlog) == 0;
}

int local_port(SocketHandle socket) {
  sockaddr_in addr{};
  int length = sizeof addr;
  if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool connect_loopback(SocketHandle socket, int port, double timeout) {
  SOCKET s = native(socket);
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
  sockaddr_in addr = loopback(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout);
    tv.tv_usec = static_cast<long>((timeout - std::floor(timeout)) * 1e6);
    if (select(0, nullptr, &writable, &failed, &tv) <= 0 || FD_ISSET(s, &failed)) return false;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) return false;
  }
  u_long blocking = 0;
  if (ioctlsocket(s, FIONBIO, &blocking) != 0) return false;
  // The user started this launch, so it may come to the front; it passes
  // that on to the window that takes its paths, which restores and raises
  // itself (Windows refuses the foreground to a process nobody allowed).
  AllowSetForegroundWindow(ASFW_ANY);
  return set_timeouts(socket, timeout);
}

bool set_timeouts(SocketHandle socket, double seconds) {
  // Milliseconds; zero would mean "never".
  DWORD ms = static_cast<DWORD>(std::ceil(seconds * 1000));
  if (ms == 0) ms = 1;
  const char* value = reinterpret_cast<const char*>(&ms);
  return setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, value, sizeof ms) == 0 &&
         setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, value, sizeof ms) == 0;
}

bool send_all(SocketHandle socket, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    int piece = static_cast<int>(std::min<std::size_t>(size - sent, 1 << 20));
    int n = send(native(socket), data + sent, piece, 0);
    if (n == SOCKET_ERROR) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool wait_readable(SocketHandle socket, double seconds) {
  WSAPOLLFD p{};
  p.fd = native(socket);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, static_cast<INT>(std::ceil(seconds * 1000))) > 0;
}

void declare_owner(SocketHandle socket) {
  // A look at what has arrived, without waiting and without taking it: Wine
  // tries a read through the process's own descriptor of the socket, which
  // from then on stays with the process; Windows just answers it.
  u_long on = 1;
  if (ioctlsocket(native(socket), FIONBIO, &on) != 0) return;
  char byte = 0;
  (void)recv(native(socket), &byte, 1, MSG_PEEK);
  u_long off = 0;
  (void)ioctlsocket(native(socket), FIONBIO, &off);
}

bool abort_connection(SocketHandle socket) {
  linger reset{1, 0};
  return setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset) == 0;
}

bool shutdown_sending(SocketHandle socket) { return shutdown(native(socket), SD_SEND) == 0; }

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  int n = recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

SocketHandle accept_connection(SocketHandle listener) {
  SOCKET s = accept(native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

AcceptFailure classify_accept_failure(int error) {
  if (error == WSAEINTR || error == WSAECONNRESET) return AcceptFailure::again;
  if (error == WSAENOTSOCK || error == WSAEINVAL || error == WSAEBADF || error == WSANOTINITIALISED) {
    return AcceptFailure::gone;
  }
  return AcceptFailure::passing;
}

std::string socket_error_text(int error) { return win::error_text(static_cast<DWORD>(error)); }

}  // namespace norv
