// Linux: the owner of a TCP socket. The kernel's socket diagnostics (the
// sock_diag netlink family, as `ss` uses it) look one socket up by its two
// ends, which costs the same however many sockets the machine holds. Where
// they cannot be asked (a sandbox without netlink), the socket tables
// /proc/net/tcp and /proc/net/tcp6 are read whole.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/peer_user.hpp"

namespace norv::platform {

namespace {

enum class Diag { found, absent, failed };

struct Answer {
  Diag result = Diag::failed;
  std::optional<std::uint32_t> owner;
};

bool is_ipv4_mapped(const TcpEndpoint& e) {
  static constexpr std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.address.data(), PREFIX, sizeof PREFIX) == 0;
}

// The request's form of an end: the address bytes in network order, as
// many as the family has, and the port in network order.
void put(const TcpEndpoint& e, int family, __be32 (&address)[4], __be16& port) {
  std::memset(address, 0, sizeof address);
  if (family == AF_INET) {
    std::memcpy(address, e.address.data() + 12, 4);
  } else {
    std::memcpy(address, e.address.data(), 16);
  }
  port = htons(e.port);
}

// One exact lookup of the socket from `local` to `remote` in `family`.
Answer diag_lookup(int family, const TcpEndpoint& local, const TcpEndpoint& remote) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{fd};
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of all
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  put(local, family, message.request.id.idiag_src, message.request.id.idiag_sport);
  put(remote, family, message.request.id.idiag_dst, message.request.id.idiag_dport);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return {};

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = recv(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  auto length = static_cast<std::size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return {error->error == -ENOENT ? Diag::absent : Diag::failed, std::nullopt};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A lookup that finds no connection may answer with the listener on the
    // local end: only the socket with exactly these two ends counts.
    const inet_diag_req_v2& asked = message.request;
    if (found->id.idiag_sport != asked.id.idiag_sport || found->id.idiag_dport != asked.id.idiag_dport ||
        std::memcmp(found->id.idiag_src, asked.id.idiag_src, sizeof asked.id.idiag_src) != 0 ||
        std::memcmp(found->id.idiag_dst, asked.id.idiag_dst, sizeof asked.id.idiag_dst) != 0 ||
        found->idiag_state == TCP_TIME_WAIT) {
      return {Diag::absent, std::nullopt};
    }
    return {Diag::found, named_owner(found->idiag_uid, found->idiag_inode)};
  }
  return {};
}

std::optional<std::uint32_t> table_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto owner = proc_net_tcp_owner(text.str(), local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  // An IPv4 connection is listed under IPv4, or under IPv6 with mapped
  // addresses when a dual-stack socket holds it.
  bool v4 = is_ipv4_mapped(local) && is_ipv4_mapped(remote);
  if (v4) {
    Answer a = diag_lookup(AF_INET, local, remote);
    if (a.result == Diag::found) return a.owner;
    if (a.result == Diag::failed) return table_owner(local, remote);
  }
  Answer a = diag_lookup(AF_INET6, local, remote);
  if (a.result == Diag::found) return a.owner;
  if (a.result == Diag::failed) return table_owner(local, remote);
  return std::nullopt;
}

PeerOwner listener_owner(int port) {
  auto owner = socket_owner(ipv4_endpoint({127, 0, 0, 1}, static_cast<std::uint16_t>(port)), ipv4_endpoint({}, 0));
  if (!owner) return PeerOwner::unknown;  // gone meanwhile, or no table to ask
  return *owner == geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
}

}  // namespace norv::platform
