#include "service/own_user_server.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "platform/peer_user.hpp"

namespace norv {

namespace {

// One accepted connection as the server's request parser reads it. Every
// read and write waits at most the socket's time-outs.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(SocketHandle socket) : socket_(socket) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override { return receive_some(socket_, ptr, size); }
  ssize_t write(const char* ptr, std::size_t size) override {
    // A reply whose head says "Connection: close" ends the connection (a
    // refusal sent before a request's body was read); the parser would
    // otherwise read that body as the next request. The head is written
    // in one piece, before the body.
    std::string_view piece(ptr, size);
    auto head_end = piece.find("\r\n\r\n");
    if (head_end != std::string_view::npos && piece.rfind("HTTP/", 0) == 0 &&
        piece.substr(0, head_end + 2).find("\r\nConnection: close\r\n") != std::string_view::npos) {
      closing_ = true;
    }
    return send_all(socket_, ptr, size) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { end(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { end(true, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }
  // A reply so far asked to close the connection.
  [[nodiscard]] bool closing() const { return closing_; }

 private:
  void end(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    auto s = static_cast<socket_t>(socket_);
    if ((local ? getsockname(s, a, &length) : getpeername(s, a, &length)) != 0) return;
    char text[64] = {};
    if (addr.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }

  SocketHandle socket_;
  bool closing_ = false;
};

// Ends a served connection without a reset. A reply may have gone out before
// all of the request was read (a refusal made before its body); closing with
// bytes unread makes the system answer with a reset, which can reach the
// browser before it has read the reply. So the sending side ends first (the
// peer reads the whole reply, then the end of the stream), and what still
// arrives is read and dropped until the peer closes, at most `bytes` of it
// and for at most `seconds`.
void close_gracefully(SocketHandle socket, std::size_t bytes, double seconds) {
  if (!shutdown_sending(socket)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char rest[4096];
  std::size_t drained = 0;
  while (drained < bytes) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_readable(socket, left)) return;
    long n = receive_some(socket, rest, std::min(sizeof rest, bytes - drained));
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

OwnUserServer::OwnUserServer(std::string log_module, SameUserCheck same_user)
    : log_module_(std::move(log_module)), same_user_(std::move(same_user)) {}

bool OwnUserServer::process_and_close_socket(socket_t sock) {
  Socket connection(static_cast<SocketHandle>(sock));
  double timeout = static_cast<double>(read_timeout_sec_) + static_cast<double>(read_timeout_usec_) / 1e6;
  if (!set_timeouts(connection.get(), timeout)) return false;
  declare_owner(connection.get());
  bool same = same_user_ ? same_user_(connection.get()) : platform::peer_is_same_user(connection.get(), timeout);
  if (!same) {
    // Nothing of it is read, so nothing of it (a query, a token) reaches the log.
    log::get(log_module_)->warn("Başka bir kullanıcının bağlantısı reddedildi");
    return false;
  }
  ConnectionStream stream(connection.get());
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && is_running(); --left) {
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (!served || closed || stream.closing()) break;
  }
  close_gracefully(connection.get(), LINGER_BYTES, std::min(LINGER_SECONDS, timeout));
  return served;
}

}  // namespace norv
