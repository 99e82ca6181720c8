#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/instance.hpp"
#include "base/log.hpp"
#include "other_user.hpp"
#include "test_support.hpp"
#include "base/threads.hpp"
#include "send/uploader.hpp"

namespace norv {
namespace {

// A port that was free a moment ago (never the real hand-off port).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A connection whose reads give up after 15 s (only a guard against a hanging test).
int connect_to(int port) {
  int fd = test::connect_loopback_raw(port);
  if (fd < 0) return -1;
  timeval guard{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

// Everything the peer sends until it closes (or resets) the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(HandOffMessage, IsOneAsciiLineWithEscapes) {
  std::string m = hand_off_message({"/tmp/çalışma raporu.pdf", "a\nb\tc", "--x"});
  EXPECT_EQ(m.back(), '\n');
  EXPECT_EQ(m.find('\n'), m.size() - 1);
  for (char c : m) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << m;
  EXPECT_EQ(parse_hand_off(m), (std::vector<std::string>{"/tmp/çalışma raporu.pdf", "a\nb\tc", "--x"}));
  EXPECT_EQ(hand_off_message({}), "{\"paths\":[],\"v\":1}\n");
}

TEST(HandOffMessage, ParseRules) {
  struct Row {
    std::string data;
    std::optional<std::vector<std::string>> paths;
  };
  const Row rows[] = {
      {"{\"v\":1,\"paths\":[\"a\",\"b\"]}\n", std::vector<std::string>{"a", "b"}},
      {"{\"v\":1,\"paths\":[]}", std::vector<std::string>{}},  // no line feed
      {"{\"v\":2,\"paths\":[\"a\"]}\n", std::nullopt},
      {"{\"v\":\"1\",\"paths\":[\"a\"]}\n", std::nullopt},
      {"{\"paths\":[\"a\"]}\n", std::nullopt},
      {"{\"v\":1,\"paths\":\"a\"}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\",3]}\n", std::nullopt},
      {"[1,[\"a\"]]\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"\xff\"]}\n", std::nullopt},  // not UTF-8
      // Paths that are no UTF-8 come escaped beside the texts to read.
      {"{\"v\":1,\"paths\":[\"caf\u00e9\",\"b\"],\"pathsEscaped\":[\"caf%E9\",\"b%25\"]}\n",
       std::vector<std::string>{"caf\xE9", "b%"}},
      {"{\"v\":1,\"paths\":[\"a\"],\"pathsEscaped\":[\"a\",\"b\"]}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"pathsEscaped\":[\"a%G1\"]}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"pathsEscaped\":[1]}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"pathsEscaped\":\"a\"}\n", std::nullopt},
      {"", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"x\":" + test::nested_arrays(test::HOSTILE_DEPTH) + "}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"x\":" + test::nested_arrays(64) + "}\n", std::nullopt},
      {"{\"v\":1,\"paths\":[\"a\"],\"x\":" + test::nested_arrays(63) + "}\n", std::vector<std::string>{"a"}},
      // Brackets inside a text, an escaped quote among them, nest nothing.
      {"{\"v\":1,\"paths\":[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]}\n",
       std::vector<std::string>{std::string(100, '[') + "\"" + std::string(100, '{')}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_hand_off(r.data), r.paths) << r.data.substr(0, 80);
}

// Linux paths are bytes: a launch hands over paths that are no UTF-8 as
// they are, so that they join the running window instead of opening another.
TEST(HandOff, PathsThatAreNotUtf8ArriveByteForByte) {
  int port = free_port();
  auto listener = become_primary(port);
  ASSERT_TRUE(listener);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto received = std::make_shared<std::vector<std::vector<std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  ServeOptions o;
  o.on_stopped = [stopped] { *stopped = true; };
  serve(*listener, [received, mutex](const std::vector<std::string>& paths) {
    std::lock_guard lock(*mutex);
    received->push_back(paths);
  }, std::move(o));
  const std::vector<std::string> paths = {"/tmp/caf\xE9.txt", "/tmp/%E9 y\xC3\xBCzde.txt", "/tmp/\xFF\xFE"};
  EXPECT_TRUE(send_to_primary(paths, {port, 1, 2.0, 0}));
  EXPECT_TRUE(test::wait_for([&] {
    std::lock_guard lock(*mutex);
    return !received->empty();
  }));
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*received, std::vector<std::vector<std::string>>{paths});
  }
  shutdown(*listener, SHUT_RDWR);
  EXPECT_TRUE(test::wait_for([&] { return stopped->load(); }));
  close(*listener);
}

TEST(HandOff, PortIsHeldExclusively) {
  int port = free_port();
  auto first = become_primary(port);
  ASSERT_TRUE(first);
  EXPECT_FALSE(become_primary(port));
  // Not even a socket that asks for address reuse can bind beside it.
  int other = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(other);
  close(*first);
}

// A listener of another user ("nobody", in a child): it takes every
// connection and keeps it, never answering, until it is told to end; then it
// says whether any connection carried a byte.
class ForeignListener {
 public:
  ForeignListener() {
    if (pipe(ready_) != 0 || pipe(done_) != 0) return;
    child_ = test::start_as_other_user([this] { return run(); });
    if (child_ >= 0 && read(ready_[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
  }
  ~ForeignListener() {
    if (child_ >= 0 && !ended_) end();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) close(fd);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // Ends the child: 0 when connections came and none carried a byte, 1 when
  // one did, 6 when none came.
  int end() {
    ended_ = true;
    if (write(done_[1], "q", 1) != 1) return -1;
    return test::wait_for_child(child_);
  }

 private:
  // In the child: only async-signal-safe calls.
  int run() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 3;
    }
    std::uint16_t port = ntohs(addr.sin_port);
    if (write(ready_[1], &port, sizeof port) != sizeof port) return 4;
    int kept[16];
    int count = 0;
    for (;;) {
      pollfd watch[2] = {{listener, POLLIN, 0}, {done_[0], POLLIN, 0}};
      if (poll(watch, 2, -1) < 0) return 5;
      if (watch[1].revents != 0) break;
      int conn = accept(listener, nullptr, nullptr);
      if (conn >= 0 && count < 16) kept[count++] = conn;
      else if (conn >= 0) close(conn);
    }
    // Connections still waiting in the backlog count as well.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (int conn; count < 16 && (conn = accept(listener, nullptr, nullptr)) >= 0;) kept[count++] = conn;
    char byte;
    for (int i = 0; i < count; ++i) {
      if (recv(kept[i], &byte, 1, MSG_DONTWAIT) > 0) return 1;
    }
    return count > 0 ? 0 : 6;
  }

  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  int child_ = -1;
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

// Another user's process holds the port: the launch checks the listening
// end's owner before it sends, so that process learns no file name, and the
// launch reports the port as foreign.
TEST(HandOff, ListenerOfAnotherUserIsSentNothing) {
  if (!test::can_switch_user()) GTEST_SKIP() << "switching to another user needs root";
  ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  EXPECT_EQ(hand_off({"/home/ben/gizli-rapor.pdf"}, {foreign.port(), 2, 2.0, 0}), HandOffResult::foreign);
  EXPECT_EQ(foreign.end(), 0) << "1: the message reached the other user; 6: no connection came";
}

// The port is one for the whole machine. While another user's window holds
// it (fast user switching, a remote-desktop server), this user's launches
// still end in one window of this user, and each finds out at once: the
// waits the launch asks for (counted as they are slept) add up to far less
// than a user's patience.
TEST(HandOff, WhileAnotherUserHoldsThePortLaunchesEndInOneWindowOfTheirOwn) {
  if (!test::can_switch_user()) GTEST_SKIP() << "switching to another user needs root";
  struct Case {
    const char* name;
    bool others_unseen;  // macOS: another user's sockets are never seen
  } cases[] = {{"another user's sockets are named", false}, {"another user's sockets are never seen", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    test::TempDir dir;
    double waited = 0;
    LaunchOptions o;
    o.hand_off.port = foreign.port();
    o.hand_off.sleep = [&waited](double seconds) {
      waited += seconds;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    o.own_port_file = dir.path() / "window.port";
    if (c.others_unseen) {
      // As on macOS: another user's connection is never named (its listener
      // counts as another user's there, since none of this user's holds it).
      o.hand_off.peer_owner = [](SocketHandle s) {
        auto owner = platform::peer_owner(s);
        return owner == platform::PeerOwner::other_user ? platform::PeerOwner::unknown : owner;
      };
    }

    LaunchOutcome first = start_instance({"/tmp/a.txt"}, o);
    EXPECT_FALSE(first.delivered);
    EXPECT_TRUE(first.port_foreign);
    ASSERT_TRUE(first.listener) << "the first launch's window would serve no later launch";
    EXPECT_LT(waited, 3.0) << "the first launch waited " << waited << " s";
    struct Received {
      std::mutex mutex;
      std::vector<std::vector<std::string>> calls;
      std::atomic<bool> stopped{false};
    };
    auto received = std::make_shared<Received>();
    ServeOptions serving;
    serving.on_stopped = [received] { received->stopped = true; };
    serve(*first.listener, [received](const std::vector<std::string>& paths) {
      std::lock_guard lock(received->mutex);
      received->calls.push_back(paths);
    }, serving);

    waited = 0;
    LaunchOutcome second = start_instance({"/tmp/b.txt"}, o);
    EXPECT_TRUE(second.delivered) << "the second launch opened a window of its own";
    EXPECT_FALSE(second.listener);
    EXPECT_LT(waited, 3.0) << "the second launch waited " << waited << " s";
    EXPECT_TRUE(test::wait_for([&] {
      std::lock_guard lock(received->mutex);
      return received->calls == std::vector<std::vector<std::string>>{{"/tmp/b.txt"}};
    }));
    shutdown(*first.listener, SHUT_RDWR);
    EXPECT_TRUE(test::wait_for([&] { return received->stopped.load(); }));
    close(*first.listener);
    EXPECT_EQ(foreign.end(), 0) << "1: a message reached the other user";
  }
}

// The note of this user's own port outlives its window when the window
// ends: a note that names a port nothing of this user's listens on is taken
// away, and the launch goes on as if there were none.
TEST(HandOff, ANoteLeftByAWindowThatEndedIsTakenAway) {
  test::TempDir dir;
  const auto file = dir.path() / "window.port";
  ASSERT_TRUE(claim_own_port(file, free_port()));
  EXPECT_FALSE(claim_own_port(file, 1)) << "a second note replaced the first";
  LaunchOptions o;
  o.hand_off.port = free_port();
  o.own_port_file = file;
  LaunchOutcome out = start_instance({"/tmp/a.txt"}, o);
  EXPECT_FALSE(out.delivered);
  EXPECT_FALSE(out.port_foreign);
  ASSERT_TRUE(out.listener) << "the fixed port was free: this launch is the window";
  EXPECT_FALSE(read_own_port(file));
  close(*out.listener);
}

// Once the other user's window has gone, the fixed port is free again, while
// this user's window still serves on its own port: a launch that binds the
// fixed port hands its paths to that window and gives the port back.
TEST(HandOff, AWindowOnItsOwnPortStaysTheOneWindowWhenTheFixedPortIsFreeAgain) {
  test::TempDir dir;
  const auto file = dir.path() / "window.port";
  const int own_port = free_port();
  auto own = become_primary(own_port);
  ASSERT_TRUE(own);
  ASSERT_TRUE(claim_own_port(file, own_port));
  auto received = std::make_shared<std::vector<std::vector<std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ServeOptions serving;
  serving.on_stopped = [stopped] { *stopped = true; };
  serve(*own, [received, mutex](const std::vector<std::string>& paths) {
    std::lock_guard lock(*mutex);
    received->push_back(paths);
  }, serving);

  LaunchOptions o;
  o.hand_off.port = free_port();
  o.own_port_file = file;
  LaunchOutcome out = start_instance({"/tmp/c.txt"}, o);
  EXPECT_TRUE(out.delivered);
  EXPECT_FALSE(out.listener);
  auto fixed = become_primary(o.hand_off.port);
  EXPECT_TRUE(fixed) << "the launch kept the fixed port";
  if (fixed) close(*fixed);
  EXPECT_TRUE(test::wait_for([&] {
    std::lock_guard lock(*mutex);
    return *received == std::vector<std::vector<std::string>>{{"/tmp/c.txt"}};
  }));
  EXPECT_EQ(read_own_port(file), own_port);
  shutdown(*own, SHUT_RDWR);
  EXPECT_TRUE(test::wait_for([&] { return stopped->load(); }));
  close(*own);
}

TEST(HandOff, NobodyListeningFailsAfterTheAttempts) {
  // A socket bound to the port that never listens: connections are refused, and
  // no other process can take the port while the test runs.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_FALSE(send_to_primary({"a"}, {ntohs(addr.sin_port), 3, 0.2, 0}));
  close(held);
}

// A primary that runs serve on a free port and records what reaches on_paths.
class InstanceConcurrency : public ::testing::Test {
 protected:
  void start(double timeout = 5.0) {
    ServeOptions o;
    o.timeout = timeout;
    start_with(std::move(o));
  }
  void start_with(ServeOptions options) {
    port = free_port();
    auto l = become_primary(port);
    ASSERT_TRUE(l);
    listener = *l;
    serve_now(std::move(options));
  }
  void serve_now(ServeOptions options = {}) {
    // Connection threads may outlive the test: they hold the record, not the fixture.
    options.on_stopped = [rec = record] { rec->stopped = true; };
    serve(
        listener,
        [rec = record](const std::vector<std::string>& paths) {
          std::lock_guard lock(rec->mutex);
          rec->received.push_back(paths);
        },
        std::move(options));
  }
  void TearDown() override {
    if (listener < 0) return;
    shutdown(listener, SHUT_RDWR);
    if (serving) {
      EXPECT_TRUE(test::wait_for([&] { return record->stopped.load(); }));
    }
    close(listener);
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(record->mutex);
    return record->received;
  }

  struct Record {
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::vector<std::vector<std::string>> received;
  };
  int port = -1;
  int listener = -1;
  bool serving = true;
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

TEST_F(InstanceConcurrency, SentPathsReachOnPathsInOrder) {
  start();
  HandOffOptions o{port, 1, 2.0, 0};
  EXPECT_TRUE(send_to_primary({"/tmp/b.txt", "göreli/ş.txt"}, o));
  EXPECT_TRUE(send_to_primary({}, o));  // a plain second launch
  ASSERT_TRUE(test::wait_for([&] { return calls().size() == 2; }));
  auto got = calls();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], std::vector<std::string>{});
  EXPECT_EQ(got[1], (std::vector<std::string>{"/tmp/b.txt", "göreli/ş.txt"}));
}

// A window closed after hand-offs must not keep the fixed port from the next
// window: no connection of the closed one may linger on it. A launch closes
// its end when its process ends, which may be after the primary is done.
TEST_F(InstanceConcurrency, PortIsFreeForTheNextWindowAfterHandOffs) {
  start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string message = hand_off_message({"/tmp/a.txt"});
  ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  char reply[8];
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 2);
  ASSERT_TRUE(test::wait_for([&] { return calls().size() == 1; }));
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 200);  // the primary's close, if it closes first
  close(fd);
  shutdown(listener, SHUT_RDWR);
  ASSERT_TRUE(test::wait_for([&] { return record->stopped.load(); }));
  close(listener);
  listener = -1;
  std::optional<int> next;
  EXPECT_TRUE(test::wait_for([&] { return (next = become_primary(port)).has_value(); }, std::chrono::seconds(3)))
      << "the port is still held by the closed window's connection";
  if (next) close(*next);
}

// The primary's reply to a launch on `fd`: what one read gives.
std::string reply_of(int fd) {
  char reply[8];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  return n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string();
}

// The same after every kind of refusal: the launch reads the refusal and
// closes; the next window must bind the port right after.
TEST_F(InstanceConcurrency, PortIsFreeForTheNextWindowAfterRefusals) {
  struct Case {
    const char* name;
    bool same_user;
    std::string message;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"another user", false, hand_off_message({"/tmp/a.txt"}), ""},  // closed at once, unanswered
      {"bad message", true, "not json\n", "no"},
      {"other version", true, "{\"v\":2,\"paths\":[]}\n", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.same_user = [same = c.same_user](int) { return same; };
    record = std::make_shared<Record>();
    start_with(std::move(o));
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL);
    EXPECT_EQ(reply_of(fd), c.reply);
    close(fd);
    shutdown(listener, SHUT_RDWR);
    ASSERT_TRUE(test::wait_for([&] { return record->stopped.load(); }));
    close(listener);
    listener = -1;
    std::optional<int> next;
    EXPECT_TRUE(test::wait_for([&] { return (next = become_primary(port)).has_value(); }, std::chrono::seconds(3)))
        << "the port is still held by the refused connection";
    if (next) close(*next);
  }
}

TEST_F(InstanceConcurrency, RejectedMessagesAreRefusedAndAddNothing) {
  start();
  const std::string rejected[] = {
      "{\"v\":2,\"paths\":[\"a\"]}\n",
      "{\"v\":1,\"paths\":\"a\"}\n",
      "{\"v\":1,\"paths\":[1]}\n",
      "not json\n",
  };
  for (const auto& message : rejected) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    EXPECT_EQ(reply_of(fd), "no") << message;
    close(fd);
  }
  // A valid message without a line feed, ended by closing the sending side.
  int fd = connect_to(port);
  std::string valid = "{\"v\":1,\"paths\":[\"x\"]}";
  send(fd, valid.data(), valid.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "ok");
  close(fd);
  ASSERT_TRUE(test::wait_for([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"x"}}));
}

TEST_F(InstanceConcurrency, OversizedMessageIsCutAndDropped) {
  start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string big = "{\"v\":1,\"paths\":[\"" + std::string(MAX_MESSAGE, 'a') + "\"]}\n";
  std::thread writer([&] { send(fd, big.data(), big.size(), MSG_NOSIGNAL); });
  EXPECT_EQ(reply_of(fd), "no");
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  // The service goes on serving.
  EXPECT_TRUE(send_to_primary({"after"}, {port, 1, 2.0, 0}));
  ASSERT_TRUE(test::wait_for([&] { return !calls().empty(); }));
  // Compared without printing: a failure would otherwise print 4 MiB.
  EXPECT_TRUE(calls() == (std::vector<std::vector<std::string>>{{"after"}})) << calls().size() << " calls";
}

TEST_F(InstanceConcurrency, SilentConnectionIsDroppedAfterTheTimeout) {
  start(0.2);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "no");  // refused, then closed by the primary after its wait
  close(fd);
  EXPECT_TRUE(calls().empty());
}

TEST_F(InstanceConcurrency, ConnectionsAreHandledSideBySide) {
  start(5.0);
  // A silent connection holds its thread; another launch still gets through.
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(send_to_primary({"p"}, {port, 1, 2.0, 0}));
  close(silent);
}

// An accept that fails with the given errors, one per call, before it
// accepts for real. Shared with the accept loop's thread.
struct FailingAccept {
  std::mutex mutex;
  std::deque<int> errors;
  int operator()(int listener) {
    {
      std::lock_guard lock(mutex);
      if (!errors.empty()) {
        errno = errors.front();
        errors.pop_front();
        return -1;
      }
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  bool used_up() {
    std::lock_guard lock(mutex);
    return errors.empty();
  }
};

TEST_F(InstanceConcurrency, PassingAcceptFailuresKeepTheServiceGoing) {
  auto failing = std::make_shared<FailingAccept>();
  failing->errors = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM, ECONNABORTED, EINTR};
  ServeOptions o;
  o.accept_pause = 0.001;
  o.accept = [failing](int l) { return (*failing)(l); };
  start_with(std::move(o));
  EXPECT_TRUE(send_to_primary({"after"}, {port, 1, 2.0, 0}));
  EXPECT_TRUE(failing->used_up());
  ASSERT_TRUE(test::wait_for([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"after"}}));
  EXPECT_FALSE(record->stopped.load());
}

TEST(InstanceService, EndsOnlyWhenTheListenerIsGone) {
  for (int error : {EBADF, EINVAL, ENOTSOCK}) {
    SCOPED_TRACE(error);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    ServeOptions o;
    o.accept_pause = 0.001;
    o.accept = [error](int) {
      errno = error;
      return -1;
    };
    o.on_stopped = [stopped] { *stopped = true; };
    serve(-1, [](const std::vector<std::string>&) {}, std::move(o));
    EXPECT_TRUE(test::wait_for([&] { return stopped->load(); }));
  }
}

TEST_F(InstanceConcurrency, ConnectionOfAnotherUserIsClosedUnreadAndLoggedWithoutPaths) {
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  // The check sees the accepted connection itself: its peer is the launch.
  auto checked_peer = std::make_shared<std::atomic<int>>(0);
  ServeOptions o;
  o.same_user = [checked_peer](int connection) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &len);
    *checked_peer = ntohs(peer.sin_port);
    return false;
  };
  start_with(std::move(o));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  std::string message = hand_off_message({"/home/başkası/gizli-rapor.pdf"});
  send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  EXPECT_EQ(reply_of(fd), "") << "answered";
  close(fd);
  EXPECT_EQ(checked_peer->load(), ntohs(mine.sin_port));
  EXPECT_FALSE(send_to_primary({"/tmp/a.txt"}, {port, 1, 2.0, 0}));
  log::flush();
  std::string text = test::read_file(logs.path() / "desktop.log");
  EXPECT_NE(text.find("WARNING norv_desktop.instance: Başka bir kullanıcının bağlantısı reddedildi\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("gizli"), std::string::npos) << text;
  EXPECT_EQ(text.find("a.txt"), std::string::npos) << text;
  EXPECT_TRUE(calls().empty());
}

// A launch by another user, for real: a child that switched to "nobody"
// sends a message; its exit status says whether it got "ok".
TEST_F(InstanceConcurrency, LaunchOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  start();
  const std::string message = hand_off_message({"/tmp/başkasının.txt"});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = connect_to(port);
    if (fd < 0) _exit(3);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) _exit(4);
    char reply[8];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    _exit(n == 2 && reply[0] == 'o' && reply[1] == 'k' ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: answered ok; 2-4: the child could not send";
  // This user's launch still gets through.
  EXPECT_TRUE(send_to_primary({"/tmp/benim.txt"}, {port, 1, 2.0, 0}));
  ASSERT_TRUE(test::wait_for([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"/tmp/benim.txt"}}));
}

// Another local user opens connection after connection to the window and
// keeps them all. Each one must give its descriptor back at once: held, they
// would use up the window's descriptors, and the send's part reads (and its
// journal) would fail. Under a low descriptor limit, 200 such connections
// leave this user's hand-off and a part read working.
TEST_F(InstanceConcurrency, HeldConnectionsOfAnotherUserLeaveDescriptorsForThisUser) {
  if (!test::can_switch_user()) GTEST_SKIP() << "switching to another user needs root";
  start();
  test::TempDir dir;
  const std::string part = dir.write("part.bin", "part bytes").string();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest + 48);  // a few dozen to spare
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  constexpr int HELD = 200;
  const int to = port;
  int child = test::start_as_other_user([&] {
    // As "nobody", with descriptors enough for all of them: start every
    // connection at once, give them 2 s to be taken, keep them all.
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 3;
    static int fds[HELD];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(to));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < HELD; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fds[i] < 0) return 4;
      if (connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return 5;
    }
    static pollfd watch[HELD];
    for (int i = 0; i < HELD; ++i) watch[i] = {fds[i], POLLOUT, 0};
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int pending = HELD; pending > 0;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      long left = 2000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      if (left <= 0 || poll(watch, HELD, static_cast<int>(left)) <= 0) break;
      for (auto& w : watch) {
        if (w.fd >= 0 && w.revents != 0) {
          w.fd = -1;  // connected (or refused): poll passes it over from now on
          --pending;
        }
      }
    }
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return 6;
    if (read(done[0], &byte, 1) < 0) return 7;
    return 0;
  });
  ASSERT_GE(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  // While the other user keeps them: a file of the send still opens and
  // reads, and this user's launch is taken.
  try {
    PartBody body(part, 0, 10, nullptr, [] { return false; });
    EXPECT_EQ(body.read(), "part bytes");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the part could not be read: " << e.what();
  }
  EXPECT_TRUE(send_to_primary({"/tmp/benim.txt"}, {port, 3, 2.0, 0}));
  EXPECT_EQ(write(done[1], "q", 1), 1);
  EXPECT_EQ(test::wait_for_child(child), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  ASSERT_TRUE(test::wait_for([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"/tmp/benim.txt"}}));
}

TEST_F(InstanceConcurrency, LaunchDuringThePrimarysStartIsAnsweredOnceItServes) {
  port = free_port();
  auto l = become_primary(port);
  ASSERT_TRUE(l);
  listener = *l;
  serving = false;
  // Before serve: the connection waits in the backlog and the attempts run out.
  EXPECT_FALSE(send_to_primary({"early"}, {port, 2, 0.05, 0}));

  // With the launch's own attempts and waits: a heavily loaded machine may take
  // longer than a short wait to check a peer, and each attempt that gave up
  // would leave one more connection for the primary to check.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = send_to_primary({"late"}, HandOffOptions{.port = port}) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  serving = true;
  serve_now();
  sender.join();
  EXPECT_EQ(result.load(), 1);
  ASSERT_TRUE(test::wait_for([&] {
    for (const auto& c : calls()) {
      if (c == std::vector<std::string>{"late"}) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace norv

namespace norv {
namespace {

// Records the window calls in order; can be told to fail them.
class FakeWindow : public Window {
 public:
  std::vector<std::string> calls;
  bool fail = false;
  void eval(const std::string&) override {}
  void destroy() override {}
  void restore() override { note("restore"); }
  void set_on_top(bool on) override { note(on ? "top" : "untop"); }
  std::vector<std::string> open_files_dialog() override { return {}; }
  std::optional<bool> confirm(const std::string&, const std::string&) override { return std::nullopt; }
  void set_closing_handler(std::function<bool()>) override {}
  void run() override {}

 private:
  void note(const char* what) {
    calls.push_back(what);
    if (fail) throw std::runtime_error("window gone");
  }
};

TEST(WindowOnPaths, AddsPathsThenBringsTheWindowForward) {
  struct Row {
    std::vector<std::string> paths;
    bool fail;
    int adds;
  };
  const Row rows[] = {{{"a", "b"}, false, 1}, {{}, false, 0}, {{"a"}, true, 1}};
  for (const auto& r : rows) {
    auto window = std::make_shared<FakeWindow>();
    window->fail = r.fail;
    int adds = 0;
    auto handler = window_on_paths(
        [&](const std::vector<std::string>& p) {
          EXPECT_EQ(p, r.paths);
          ++adds;
        },
        window);
    handler(r.paths);
    EXPECT_EQ(adds, r.adds);
    // A failing call never stops the next one.
    EXPECT_EQ(window->calls, (std::vector<std::string>{"restore", "top", "untop"}));
  }
}

}  // namespace
}  // namespace norv
