#include "light/instance.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "light/byte_text.hpp"
#include "light/own_port.hpp"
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

using platform::PeerOwner;

void wait(const HandOffOptions& o, double seconds) {
  if (o.sleep) o.sleep(seconds);
  else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

PeerOwner peer_of(const HandOffOptions& o, SocketHandle connection) {
  return o.peer_owner ? o.peer_owner(connection) : platform::peer_owner(connection);
}

PeerOwner listener_of(const HandOffOptions& o, int port) {
  return o.listener_owner ? o.listener_owner(port) : platform::listener_owner(port);
}

// Who holds the listening end of `connection`. The socket that the listener
// accepts for it is named only once it has been accepted (Linux before 6.16,
// macOS, Wine: later still), so while this user's process holds the
// listener, the connection is asked about again, more and more slowly, for
// up to `o.timeout` seconds of waits. A listener of another user decides at
// once: waiting would only keep this user's window from opening.
PeerOwner listening_end(SocketHandle connection, const HandOffOptions& o) {
  double waited = 0, step = 0.005;
  for (;;) {
    PeerOwner owner = peer_of(o, connection);
    if (owner != PeerOwner::unknown) return owner;
    PeerOwner listener = listener_of(o, o.port);
    if (listener == PeerOwner::other_user) return listener;
    if (waited >= o.timeout) return PeerOwner::unknown;
    wait(o, step);
    waited += step;
    step = std::min(step * 2, 0.1);
  }
}

// Hands the paths to this user's window on its own port, when the file names
// one that a process of this user listens on. A file that names a port
// nothing of this user's holds any more is taken away.
bool hand_to_own_window(const std::vector<std::string>& paths, const std::filesystem::path& file,
                        const HandOffOptions& base) {
  auto port = read_own_port(file);
  if (!port) return false;
  HandOffOptions o = base;
  o.port = *port;
  o.attempts = std::min(base.attempts, OWN_PORT_ATTEMPTS);
  if (listener_of(o, o.port) == PeerOwner::same_user && hand_off(paths, o) == HandOffResult::delivered) return true;
  if (listener_of(o, o.port) != PeerOwner::same_user) forget_own_port(file, *port);
  return false;
}

// Listens on a port the system picks and notes it in the file; when another
// launch of this user noted its own first, the paths go to that window.
LaunchOutcome serve_on_own_port(const std::vector<std::string>& paths, const std::filesystem::path& file,
                                const HandOffOptions& base) {
  LaunchOutcome out;
  out.port_foreign = true;
  Socket socket(tcp_socket());
  if (!socket.valid() || !set_exclusive_address_use(socket.get()) ||
      !bind_loopback_and_listen(socket.get(), 0, INSTANCE_BACKLOG)) {
    return out;
  }
  const int port = local_port(socket.get());
  if (port == 0) return out;
  if (!claim_own_port(file, port)) {
    if (hand_to_own_window(paths, file, base)) {
      out.delivered = true;
      return out;
    }
    // The file named nothing that serves (it is gone now): note this one.
    claim_own_port(file, port);
  }
  out.listener = socket.release();
  return out;
}

}  // namespace

HandOffResult hand_off(const std::vector<std::string>& paths, const HandOffOptions& options) {
  std::string message;
  try {
    message = hand_off_message(paths);
  } catch (const nlohmann::json::exception&) {
    return HandOffResult::failed;
  }
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) wait(options, options.retry_wait);
    Socket socket(tcp_socket());
    if (!socket.valid()) continue;
    if (!connect_loopback(socket.get(), options.port, options.timeout)) continue;
    declare_owner(socket.get());
    PeerOwner owner = listening_end(socket.get(), options);
    // Another user's: nothing is sent, and no later attempt would differ.
    if (owner == PeerOwner::other_user) return HandOffResult::foreign;
    if (owner != PeerOwner::same_user) continue;
    if (!send_all(socket.get(), message.data(), message.size())) continue;
    char reply[8];
    long n = receive_some(socket.get(), reply, sizeof reply);
    if (n < 0) continue;  // timed out or reset: try again
    return n == 2 && reply[0] == 'o' && reply[1] == 'k' ? HandOffResult::delivered : HandOffResult::failed;
  }
  return HandOffResult::failed;
}

LaunchOutcome start_instance(const std::vector<std::string>& paths, const LaunchOptions& options) {
  const HandOffOptions& fixed = options.hand_off;
  const std::filesystem::path file = options.own_port_file.empty() ? own_port_file() : options.own_port_file;
  LaunchOutcome out;
  if (auto listener = become_primary(fixed.port)) {
    // This user's window may serve on a port of its own, opened while another
    // user held this one: it stays the one window.
    if (hand_to_own_window(paths, file, fixed)) {
      close_socket(*listener);
      out.delivered = true;
      return out;
    }
    out.listener = listener;
    return out;
  }
  switch (hand_off(paths, fixed)) {
    case HandOffResult::delivered:
      out.delivered = true;
      return out;
    case HandOffResult::failed:
      return out;  // no answer: a window of its own, without the service
    case HandOffResult::foreign:
      break;
  }
  if (hand_to_own_window(paths, file, fixed)) {
    out.delivered = true;
    return out;
  }
  return serve_on_own_port(paths, file, fixed);
}

std::filesystem::path own_port_file() {
  std::filesystem::path folder = own_port::data_folder();
  return folder.empty() ? folder : folder / "window.port";
}

std::optional<int> read_own_port(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  auto text = own_port::read_text(file);
  if (!text) return std::nullopt;
  // A decimal port, then a line feed.
  if (text->size() < 2 || text->size() > 6 || text->back() != '\n') return std::nullopt;
  int port = 0;
  for (std::size_t i = 0; i + 1 < text->size(); ++i) {
    char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool claim_own_port(const std::filesystem::path& file, int port) {
  return !file.empty() && own_port::create_with(file, std::to_string(port) + "\n");
}

void forget_own_port(const std::filesystem::path& file, int port) {
  if (read_own_port(file) == port) own_port::remove(file);
}

bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options) {
  return hand_off(paths, options) == HandOffResult::delivered;
}

}  // namespace norv
