#include "light/instance.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "light/byte_text.hpp"
#include "platform/peer_user.hpp"

namespace norv {

std::optional<SocketHandle> become_primary(int port) {
  Socket socket(tcp_socket());
  if (!socket.valid()) return std::nullopt;
  if (!set_exclusive_address_use(socket.get())) return std::nullopt;
  if (!bind_loopback_and_listen(socket.get(), port, INSTANCE_BACKLOG)) return std::nullopt;
  return socket.release();
}

std::string hand_off_message(const std::vector<std::string>& paths) {
  // Linux paths are bytes: those that are no UTF-8 go as texts to read, and
  // all of them escaped beside ("pathsEscaped"), which gives the bytes back.
  // A window of the version before reads the texts.
  nlohmann::json message = {{"v", 1}, {"paths", nlohmann::json::array()}};
  bool escaped = false;
  for (const auto& path : paths) {
    message["paths"].push_back(display_text(path));
    escaped = escaped || !is_utf8(path);
  }
  if (escaped) {
    auto& list = message[escaped_key("paths")] = nlohmann::json::array();
    for (const auto& path : paths) list.push_back(escape_bytes(path));
  }
  // ensure_ascii: every non-ASCII and control character becomes an escape,
  // so the line holds no line break.
  return message.dump(-1, ' ', true) + "\n";
}

namespace {

// Whether the listener at the other end of `connection` belongs to this
// user. Until the listener has taken the connection (under Wine: has used
// it) its owner may not be listed; it is asked again for up to `wait` seconds.
bool listener_is_same_user(SocketHandle connection, double wait) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  for (;;) {
    auto owner = platform::peer_owner(connection);
    if (owner != platform::PeerOwner::unknown) return owner == platform::PeerOwner::same_user;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

HandOffResult hand_off(const std::vector<std::string>& paths, const HandOffOptions& options) {
  const std::string message = hand_off_message(paths);
  bool foreign = false;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.retry_wait));
    foreign = false;
    Socket socket(tcp_socket());
    if (!socket.valid()) continue;
    if (!connect_loopback(socket.get(), options.port, options.timeout)) continue;
    declare_owner(socket.get());
    if (!(options.same_user ? options.same_user(socket.get()) : listener_is_same_user(socket.get(), options.timeout))) {
      foreign = true;
      continue;
    }
    if (!send_all(socket.get(), message.data(), message.size())) continue;
    char reply[8];
    long n = receive_some(socket.get(), reply, sizeof reply);
    if (n < 0) continue;  // timed out or reset: try again
    return n == 2 && reply[0] == 'o' && reply[1] == 'k' ? HandOffResult::delivered : HandOffResult::failed;
  }
  return foreign ? HandOffResult::foreign : HandOffResult::failed;
}

bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options) {
  return hand_off(paths, options) == HandOffResult::delivered;
}

}  // namespace norv
