// POSIX systems: the other end of an accepted loopback connection, looked up
// by its two ends in the system's socket records (socket_owner).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/peer_user.hpp"

namespace norv::platform {

namespace {

std::optional<TcpEndpoint> endpoint(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return ipv4_endpoint(bytes, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    TcpEndpoint e;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace

PeerOwner peer_owner(SocketHandle connection) {
  sockaddr_storage mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return PeerOwner::unknown;
  length = sizeof theirs;
  if (getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return PeerOwner::unknown;
  auto local = endpoint(mine), peer = endpoint(theirs);
  if (!local || !peer) return PeerOwner::unknown;
  // The peer's socket: its local end is this connection's remote end, and
  // the other way round.
  auto owner = socket_owner(*peer, *local);
  if (!owner) return PeerOwner::unknown;
  return *owner == geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
}

}  // namespace norv::platform
