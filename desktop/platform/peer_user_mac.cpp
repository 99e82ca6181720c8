// macOS: the owner of a TCP socket, found among the sockets of the processes
// this user may inspect (libproc). Another user's processes cannot be
// inspected, so their sockets are never found.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/peer_user.hpp"

namespace norv::platform {

namespace {

// One end of a socket as libproc describes it; ports are in network order.
TcpEndpoint endpoint(const in_sockinfo& info, bool local) {
  const auto& address = local ? info.insi_laddr : info.insi_faddr;
  auto port = ntohs(static_cast<std::uint16_t>(local ? info.insi_lport : info.insi_fport));
  if (info.insi_vflag & INI_IPV4) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &address.ina_46.i46a_addr4, 4);
    return ipv4_endpoint(bytes, port);
  }
  TcpEndpoint e;
  std::memcpy(e.address.data(), &address.ina_6, 16);
  e.port = port;
  return e;
}

}  // namespace

std::optional<std::uint32_t> socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return std::nullopt;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return std::nullopt;
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (size <= 0) continue;  // gone, or not ours to inspect
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 16);
    size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (size <= 0) continue;
    fds.resize(static_cast<std::size_t>(size) / sizeof(proc_fdinfo));
    for (const auto& fd : fds) {
      if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
      socket_fdinfo info{};
      if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
      if (info.psi.soi_kind != SOCKINFO_TCP) continue;
      const in_sockinfo& in = info.psi.soi_proto.pri_tcp.tcpsi_ini;
      if (endpoint(in, true) != local || endpoint(in, false) != remote) continue;
      proc_bsdinfo process{};
      if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &process, sizeof process) != sizeof process) return std::nullopt;
      return static_cast<std::uint32_t>(process.pbi_uid);
    }
  }
  return std::nullopt;
}

PeerOwner listener_owner(int port) {
  auto owner = socket_owner(ipv4_endpoint({127, 0, 0, 1}, static_cast<std::uint16_t>(port)), ipv4_endpoint({}, 0));
  // Another user's processes cannot be inspected: a listener that none of
  // this user's holds is another user's.
  if (!owner) return PeerOwner::other_user;
  return *owner == geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
}

}  // namespace norv::platform
