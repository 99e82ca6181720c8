/*
 * Two things are checked here: the parser that picks a socket's owner uid out of a kernel TCP
 * table given as text, and the calls that classify the peer of a live socket. The ProcNetTcp tests
 * build their tables from a header and line(), then ask about one fixed pair of endpoints, LAUNCH
 * to PRIMARY. The PeerUser tests ask about the accepted end of real loopback connections, so the
 * answer concerns whoever holds the client end. That client must stay open until the question is
 * answered. The last test needs root, because its client is a forked child running under another
 * uid.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/peer_user.hpp"

namespace norv::platform {
namespace {

// The socket tables as the kernel writes them (little-endian machine).
const std::string HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string HEADER6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// "{local} {remote} {state} ... {uid} {timeout} {inode} ..." after the slot number.
std::string line(const std::string& local, const std::string& remote, const std::string& state, const std::string& uid,
                 const std::string& inode = "51873") {
  // The prefix up to the local address is exactly six characters, and the malformed cases cut it
  // off with substr(6). Change both together.
  return "   4: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The launch's end (127.0.0.1:48923) and the primary's (127.0.0.1:48731).
const TcpEndpoint LAUNCH = ipv4_endpoint({127, 0, 0, 1}, 48923);
const TcpEndpoint PRIMARY = ipv4_endpoint({127, 0, 0, 1}, 48731);
const std::string LAUNCH4 = "0100007F:BF1B", PRIMARY4 = "0100007F:BE5B";
const std::string LAUNCH6 = "0000000000000000FFFF00000100007F:BF1B";
const std::string PRIMARY6 = "0000000000000000FFFF00000100007F:BE5B";

TEST(ProcNetTcp, FindsTheOwnerOfTheSocketFromLocalToRemote) {
  // The kernel prints addresses in host byte order, so a big-endian machine would expect other
  // digits than these constants hold.
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the table text below is a little-endian machine's";
  struct Case {
    const char* name;
    std::string table;
    // nullopt means that no owner was found; 0 is a real answer, root. The inode cases depend on
    // telling the two apart.
    std::optional<std::uint32_t> owner;
  };
  const std::string launch = line(LAUNCH4, PRIMARY4, "01", "1000");
  // State 01 is ESTABLISHED, 05 FIN_WAIT2, 06 TIME_WAIT and 08 CLOSE_WAIT. Where two rows are
  // listed, the row to be passed over comes first with uid 0, so a parser that stopped at it could
  // not reach 1000.
  const std::vector<Case> cases = {
      {"IPv4 line", HEADER + launch, 1000},
      {"last line without a line feed", HEADER + launch.substr(0, launch.size() - 1), 1000},
      {"the primary's own end is not the launch's", HEADER + line(PRIMARY4, LAUNCH4, "01", "0"), std::nullopt},
      {"both ends listed", HEADER + line(PRIMARY4, LAUNCH4, "01", "0") + launch, 1000},
      {"IPv4-mapped line of tcp6", HEADER6 + line(LAUNCH6, PRIMARY6, "01", "1001"), 1001},
      {"plain IPv6 loopback is another address",
       HEADER6 + line("00000000000000000000000001000000:BF1B", "00000000000000000000000001000000:BE5B", "01", "1001"),
       std::nullopt},
      {"a launch that has closed its sending side", HEADER + line(LAUNCH4, PRIMARY4, "05", "1002"), 1002},
      {"TIME_WAIT has no owner left", HEADER + line(LAUNCH4, PRIMARY4, "06", "0"), std::nullopt},
      {"TIME_WAIT passed over", HEADER + line(LAUNCH4, PRIMARY4, "06", "0") + launch, 1000},
      // Kernels before 6.16 name no owner for a socket without a file (one
      // that its listener has not accepted yet, or one already closed): they
      // write uid 0 with inode 0. That is no owner at all, not root.
      {"not accepted yet: uid 0 with inode 0", HEADER + line(LAUNCH4, PRIMARY4, "01", "0", "0"), std::nullopt},
      {"closed: uid 0 with inode 0", HEADER + line(LAUNCH4, PRIMARY4, "08", "0", "0"), std::nullopt},
      {"root's socket has an inode", HEADER + line(LAUNCH4, PRIMARY4, "01", "0"), 0},
      {"later kernels name the owner without a file", HEADER + line(LAUNCH4, PRIMARY4, "01", "1000", "0"), 1000},
      {"another port", HEADER + line("0100007F:BF1C", PRIMARY4, "01", "1000"), std::nullopt},
      {"another address", HEADER + line("0200007F:BF1B", PRIMARY4, "01", "1000"), std::nullopt},
      {"header only", HEADER, std::nullopt},
      {"empty table", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proc_net_tcp_owner(c.table, LAUNCH, PRIMARY), c.owner);
  }
}

TEST(ProcNetTcp, MalformedLinesArePassedOver) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the table text below is a little-endian machine's";
  const std::string good = line(LAUNCH4, PRIMARY4, "01", "1000");
  // Apart from its one defect, each row names the LAUNCH to PRIMARY pair, so it is the defect that
  // must rule it out. The uid 7 would show up in the result if a bad row were accepted.
  const std::vector<std::string> malformed = {
      "   4: " + LAUNCH4 + " " + PRIMARY4 + " 01\n",                  // cut short
      line("0100007G:BF1B", PRIMARY4, "01", "7"),                     // not hex
      line("100007F:BF1B", PRIMARY4, "01", "7"),                      // seven digits
      line("0100007F:BF1B0", PRIMARY4, "01", "7"),                    // five-digit port
      line("0100007FBF1B", PRIMARY4, "01", "7"),                      // no port
      line(LAUNCH4, "0000000000000000FFFF00000100007:BE5B", "01", "7"),  // 31 digits
      line(LAUNCH4, PRIMARY4, "1", "7"),                              // one-digit state
      line(LAUNCH4, PRIMARY4, "01", "abc"),                           // uid not a number
      line(LAUNCH4, PRIMARY4, "01", "-1"),
      line(LAUNCH4, PRIMARY4, "01", "99999999999"),                   // beyond 32 bits
      line(LAUNCH4, PRIMARY4, "01", "7", "x1"),                       // inode not a number
      "   x: " + line(LAUNCH4, PRIMARY4, "01", "7").substr(6),        // no slot number
      "   4 " + line(LAUNCH4, PRIMARY4, "01", "7").substr(6),         // no colon after it
  };
  for (const auto& bad : malformed) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(proc_net_tcp_owner(HEADER + bad, LAUNCH, PRIMARY), std::nullopt);
    // The good row comes after the bad one: 1000 shows that the scan went on past the defect,
    // where the check above shows just that the bad row gave no owner.
    EXPECT_EQ(proc_net_tcp_owner(HEADER + bad + good, LAUNCH, PRIMARY), 1000u);
  }
}

// A loopback listener on a port of the system's choice.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 at bind, which lets the system choose one; getsockname then
    // reads the choice back. If a step fails, including socket() itself, port_ stays 0, and the
    // tests assert on that before connecting.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // Blocks until a connection is waiting. The caller owns the returned descriptor and closes it;
  // -1 means failure.
  [[nodiscard]] int accept_one() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_ = 0;
};

// A connected socket to 127.0.0.1:port: IPv4, or IPv6 through the mapped
// address; -1 when it cannot be made. Only async-signal-safe calls, for
// use in a forked child.
int connect_loopback(int port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    for (int i = 0; i < 16; ++i) addr.sin6_addr.s6_addr[i] = mapped[i];
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PeerUser, ConnectionOfThisProcessIsTheSameUser) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 socket, mapped address (tcp6)" : "IPv4 socket (tcp)");
    if (ipv6) {
      int probe = socket(AF_INET6, SOCK_STREAM, 0);
      if (probe < 0) continue;  // a system without IPv6 sockets has no tcp6 to read
      close(probe);
    }
    // Connecting before accepting works in a single thread because the kernel completes the
    // handshake into the listen backlog.
    int client = connect_loopback(listener.port(), ipv6);
    ASSERT_GE(client, 0);
    int accepted = listener.accept_one();
    ASSERT_GE(accepted, 0);
    // The client end is still open here, so its socket still has an owner to find. Closing it
    // before this check would take that away.
    EXPECT_EQ(peer_owner(accepted), PeerOwner::same_user);
    EXPECT_TRUE(peer_is_same_user(accepted));
    close(accepted);
    close(client);
  }
}

TEST(PeerUser, SocketWithoutATcpPeerHasNoKnownOwner) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A Unix socket pair is connected but has no TCP endpoints to look up. The result is unknown,
  // and peer_is_same_user must answer false for it, not just for a proven other user.
  EXPECT_EQ(peer_owner(pair[0]), PeerOwner::unknown);
  EXPECT_FALSE(peer_is_same_user(pair[0]));
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(peer_owner(-1), PeerOwner::unknown);
}

TEST(PeerUser, ConnectionOfAnotherUserIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  // The child reports on ready once it has tried to connect; the parent releases it through done
  // once it has asked about the peer.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after setuid the child no longer has the right to do it.
  // The child leaves through _exit, so it runs none of the test program's exit handlers, and codes
  // 2 to 5 tell which step failed.
  if (child == 0) {
    // As "nobody": connect, say so, and hold the connection until told.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = connect_loopback(listener.port(), false);
    char byte = fd < 0 ? 'x' : 'c';
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    if (read(done[0], &byte, 1) < 0) _exit(4);
    _exit(fd < 0 ? 5 : 0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'c');
  // An 'x' from the child means that it has no connection, and accepting would then block for
  // good.
  int accepted = byte == 'c' ? listener.accept_one() : -1;
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) {
    EXPECT_EQ(peer_owner(accepted), PeerOwner::other_user);
  }
  // Sent after the owner check, since the child's exit closes its end of the connection.
  EXPECT_EQ(write(done[1], "q", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (accepted >= 0) close(accepted);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace norv::platform
