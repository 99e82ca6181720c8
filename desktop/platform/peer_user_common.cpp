// The text of the Linux socket tables /proc/net/tcp and /proc/net/tcp6.
// Pure logic, so it builds everywhere; only the Linux binding reads them.
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/peer_user.hpp"

namespace norv::platform {

namespace {

constexpr unsigned TIME_WAIT = 6;

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A number written with exactly `digits` hex digits (any count when 0).
template <class T>
std::optional<T> hex(std::string_view text, std::size_t digits) {
  if (text.empty() || (digits != 0 && text.size() != digits)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A plain decimal number that fits T.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:BE2B" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as the number that its bytes, in
// network order, make on this machine; copying the number back gives them.
std::optional<TcpEndpoint> endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = hex<std::uint16_t>(text.substr(colon + 1), 4);
  if (!port || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    auto value = hex<std::uint32_t>(address.substr(word * 8, 8), 8);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  if (address.size() == 8) return ipv4_endpoint({bytes[0], bytes[1], bytes[2], bytes[3]}, *port);
  return TcpEndpoint{bytes, *port};
}

}  // namespace

std::optional<std::uint32_t> named_owner(std::uint32_t uid, std::uint64_t inode) {
  if (uid == 0 && inode == 0) return std::nullopt;
  return uid;
}

bool peer_is_same_user(SocketHandle connection, double wait) {
  auto owner = peer_owner(connection);
  if (owner == PeerOwner::unknown && wait_readable(connection, wait)) owner = peer_owner(connection);
  return owner == PeerOwner::same_user;
}

std::optional<std::uint32_t> proc_net_tcp_owner(std::string_view table, const TcpEndpoint& local,
                                                const TcpEndpoint& remote) {
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    auto w = words(line);
    if (w.size() < 10 || w[0].size() < 2 || w[0].back() != ':' || !hex<unsigned>(w[0].substr(0, w[0].size() - 1), 0)) {
      continue;
    }
    auto from = endpoint(w[1]), to = endpoint(w[2]);
    auto state = hex<unsigned>(w[3], 2);
    auto uid = decimal<std::uint32_t>(w[7]);
    auto inode = w.size() > 9 ? decimal<std::uint64_t>(w[9]) : std::nullopt;
    if (!from || !to || !state || !uid || !inode) continue;
    if (*state == TIME_WAIT) continue;
    if (*from == local && *to == remote) return named_owner(*uid, *inode);
  }
  return std::nullopt;
}

}  // namespace norv::platform
