// Linux: the owner of a TCP socket, from the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6.
#include "files.hpp"
#include "platform/peer_user.hpp"

namespace norv::platform {

std::optional<std::uint32_t> socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_whole_file(table);
    if (!text) continue;
    if (auto owner = proc_net_tcp_owner(*text, local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace norv::platform
