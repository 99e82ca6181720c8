#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instance.hpp"
#include "test_support.hpp"
#include "threads.hpp"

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

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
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
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_hand_off(r.data), r.paths) << r.data;
}

TEST(HandOff, PathsThatAreNotUtf8AreNotSent) {
  int port = free_port();
  auto listener = become_primary(port);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(send_to_primary({"/tmp/\xff"}, {port, 1, 0.2, 0}));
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
    port = free_port();
    auto l = become_primary(port);
    ASSERT_TRUE(l);
    listener = *l;
    serve_now(timeout);
  }
  void serve_now(double timeout = 5.0) {
    // Connection threads may outlive the test: they hold the record, not the fixture.
    serve(
        listener,
        [rec = record](const std::vector<std::string>& paths) {
          std::lock_guard lock(rec->mutex);
          rec->received.push_back(paths);
        },
        ServeOptions{timeout, [rec = record] { rec->stopped = true; }});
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

TEST_F(InstanceConcurrency, RejectedMessagesGetNoReplyAndAddNothing) {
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
    EXPECT_EQ(read_to_end(fd), "") << message;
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
  EXPECT_EQ(read_to_end(fd), "");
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
  EXPECT_EQ(read_to_end(fd), "");  // closed by the primary, no reply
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

TEST_F(InstanceConcurrency, LaunchDuringThePrimarysStartIsAnsweredOnceItServes) {
  port = free_port();
  auto l = become_primary(port);
  ASSERT_TRUE(l);
  listener = *l;
  serving = false;
  // Before serve: the connection waits in the backlog and the attempts run out.
  EXPECT_FALSE(send_to_primary({"early"}, {port, 2, 0.05, 0}));

  std::atomic<int> result{-1};
  std::thread sender([&] { result = send_to_primary({"late"}, {port, 200, 0.05, 0.001}) ? 1 : 0; });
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
