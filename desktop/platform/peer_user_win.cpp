// Windows: the owner of a loopback connection's other end, from the TCP
// connection table (GetExtendedTcpTable, iphlpapi) and the token of the
// process that owns the row. Links iphlpapi, ws2_32 and advapi32.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/peer_user.hpp"

namespace norv::platform {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it cannot be read
// (another user's process cannot be opened without rights over it).
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const BYTE* first = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(first, first + GetLengthSid(sid));
}

// The process owning the IPv4 TCP connection from `local` to `remote`, or
// with `listening`, the process listening on `local`. The table keeps
// addresses and ports in network order, a port in the low 16 bits; a
// listener's row has no meaningful remote end.
std::optional<DWORD> owner_pid(const sockaddr_in& local, const sockaddr_in& remote, bool listening) {
  std::vector<BYTE> buffer;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  const TCP_TABLE_CLASS kind = listening ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int tries = 0; tries < 5 && status == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buffer.resize(size);
    status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET, kind, 0);
  }
  if (status != NO_ERROR || buffer.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr != local.sin_addr.s_addr || static_cast<u_short>(row.dwLocalPort) != local.sin_port) continue;
    if (listening || (row.dwRemoteAddr == remote.sin_addr.s_addr &&
                      static_cast<u_short>(row.dwRemotePort) == remote.sin_port)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// Whose process `pid` is. A row without a process (pid 0) names no owner yet.
PeerOwner owner_of(std::optional<DWORD> pid) {
  if (!pid || *pid == 0) return PeerOwner::unknown;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return PeerOwner::other_user;
  std::vector<BYTE> peer_user = token_user(process.get());
  return !peer_user.empty() && peer_user == token_user(GetCurrentProcess()) ? PeerOwner::same_user
                                                                             : PeerOwner::other_user;
}

}  // namespace

PeerOwner peer_owner(SocketHandle connection) {
  auto sock = static_cast<SOCKET>(connection);
  sockaddr_in mine{}, theirs{};
  int length = sizeof mine;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &length) != 0 || mine.sin_family != AF_INET) {
    return PeerOwner::unknown;
  }
  length = sizeof theirs;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET) {
    return PeerOwner::unknown;
  }
  // The peer's row: its local end is this connection's remote end, and the
  // other way round.
  return owner_of(owner_pid(theirs, mine, false));
}

PeerOwner listener_owner(int port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return owner_of(owner_pid(local, sockaddr_in{}, true));
}

}  // namespace norv::platform
