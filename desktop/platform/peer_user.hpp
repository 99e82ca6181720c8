#pragma once

// Who holds the other end of a loopback TCP connection. The hand-off port is
// one for the whole machine, so the primary takes paths only from launches
// of its own user.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "light/socket.hpp"

namespace norv::platform {

// Who holds the other end of a loopback connection.
enum class PeerOwner {
  same_user,   // a process of this process's user
  other_user,  // a process of another user, or one whose user cannot be read
  unknown,     // no process holds it yet, or none that the system's tables name
};

// The owner of the socket at the other end of the loopback connection
// `connection`. Reads the system's socket tables; any thread may call it.
// A connection that a listener has not yet accepted may be listed without
// its process (Wine's tables do this), so a client that asks about a
// listener may have to ask again once the listener has taken it.
[[nodiscard]] PeerOwner peer_owner(SocketHandle connection);

// True when peer_owner(connection) is same_user: false when the other end
// belongs to another user and when its owner cannot be found.
[[nodiscard]] inline bool peer_is_same_user(SocketHandle connection) {
  return peer_owner(connection) == PeerOwner::same_user;
}

// Who holds the listening socket on 127.0.0.1:`port`. Unlike a connection's
// other end, a listener has its owner named as soon as it listens. Unknown
// when nothing listens there (or the tables cannot be read); on macOS, where
// another user's sockets are never seen, a listener that no process of this
// user holds counts as another user's.
[[nodiscard]] PeerOwner listener_owner(int port);

// peer_is_same_user for a server: when the owner of the connecting end is
// not known yet, it is asked again once the peer has sent something (at most
// `wait` seconds). Under Wine a client's socket is named only after the
// client has used it. Reads nothing.
[[nodiscard]] bool peer_is_same_user(SocketHandle connection, double wait);

// A check like peer_is_same_user, handed to the servers that use it so that
// tests can replace it; an empty one stands for peer_is_same_user.
using SameUserCheck = std::function<bool(SocketHandle connection)>;

// One end of a TCP connection. An IPv4 address is kept in its IPv6-mapped
// form (::ffff:a.b.c.d), so that an IPv4 end and the same end seen by a
// dual-stack socket compare equal.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// The endpoint of the IPv4 address whose four bytes are `address`, in order.
[[nodiscard]] inline TcpEndpoint ipv4_endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  TcpEndpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) e.address[12 + i] = address[i];
  e.port = port;
  return e;
}

// The POSIX systems' half of peer_is_same_user (Linux: the kernel's socket
// diagnostics, looked up by the socket's two ends, or its tables where those
// cannot be asked; macOS: the processes' sockets): the uid owning the TCP
// socket whose local end is `local` and whose remote end is `remote` (a
// listener: 0.0.0.0 port 0), or absent.
[[nodiscard]] std::optional<std::uint32_t> socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The owner that a Linux socket table names: `uid`, or absent for uid 0 with
// inode 0. Kernels before 6.16 give a socket without a file (one that its
// listener has not accepted yet, or one already closed) uid 0 and inode 0:
// root is not its owner, the table just names none yet.
[[nodiscard]] std::optional<std::uint32_t> named_owner(std::uint32_t uid, std::uint64_t inode);

// The Linux binding's reading of its tables, pure text logic: the owner
// (uid, as named_owner gives it) of the socket listed in the text of
// /proc/net/tcp or /proc/net/tcp6 whose local end is `local` and whose remote
// end is `remote`; absent when no line lists it. The header, malformed lines
// and sockets in TIME_WAIT (no owner any more) are passed over. Addresses are
// read in this machine's byte order, as the kernel writes them.
[[nodiscard]] std::optional<std::uint32_t> proc_net_tcp_owner(std::string_view table, const TcpEndpoint& local,
                                                              const TcpEndpoint& remote);

}  // namespace norv::platform
