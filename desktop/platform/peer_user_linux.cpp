// Linux: the owner of a TCP socket, from the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6.
#include <fstream>
#include <sstream>

#include "platform/peer_user.hpp"

namespace norv::platform {

std::optional<std::uint32_t> socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto owner = proc_net_tcp_owner(text.str(), local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace norv::platform
