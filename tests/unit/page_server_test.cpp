/*
 * Starts a page server on a temporary folder and checks over loopback connections what it hands
 * out and what it refuses. The fixture gives each of its tests a fresh server, reached through the
 * port that server reports. Plain fetches go through httplib; requests that need exact bytes on
 * the wire, such as a foreign Host or a GET with a body, are written by hand, sent by exchange and
 * judged by status_of.
 */
#include "app/page_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "light/socket.hpp"
#include "other_user.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A page folder beside a secret that must never be served.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("secret.txt", "SECRET");
    dir_.write("web/index.html", "<!doctype html><p>sayfa</p>");
    dir_.write("web/app.js", "window.x = 1;");
    dir_.write("web/style.css", "p{}");
    dir_.write("web/sub/inner.css", "a{}");
    // Both links lead out of web: link.txt to the secret itself, up to the parent folder, so
    // /up/secret.txt gets outside without any dot segment. The writes come first because web must
    // exist before a link is made in it.
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "web" / "link.txt");
    fs::create_directory_symlink(dir_.path(), dir_.path() / "web" / "up");
    server_ = norv::PageServer::start(dir_.path() / "web");
  }
  void TearDown() override { server_->stop(); }

  norv::test::TempDir dir_;
  std::shared_ptr<norv::PageServer> server_;
};

TEST_F(PageServerTest, ServesOnlyThePageFolderOnLoopback) {
  EXPECT_EQ(server_->base_url(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
  httplib::Client client("127.0.0.1", server_->port());
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // Rows with 404 leave body and type empty because those are not compared. %2e is a dot, %2f a
  // slash and %5c a backslash, so /sub/%2E%2E/%2e%2e/secret.txt decodes to /sub/../../secret.txt,
  // which climbs from web/sub to the secret.
  const Case cases[] = {
      {"/", 200, "<!doctype html><p>sayfa</p>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<!doctype html><p>sayfa</p>", "text/html; charset=utf-8"},
      {"/app.js?v=2", 200, "window.x = 1;", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "p{}", "text/css; charset=utf-8"},
      {"/sub/inner.css", 200, "a{}", "text/css; charset=utf-8"},
      {"/missing.js", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/sub/", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/sub/%2E%2E/%2e%2e/secret.txt", 404, "", ""},
      {"/..%2fsecret.txt", 404, "", ""},
      {"/link.txt", 404, "", ""},
      {"/up/secret.txt", 404, "", ""},
      {"/%5c..%5csecret.txt", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    } else {
      EXPECT_EQ(res->body.find("SECRET"), std::string::npos) << c.path;
    }
  }
}

// One request on a connection of its own; the reply's bytes until the server closes.
std::string exchange(int port, const std::string& request) {
  norv::Socket socket(norv::tcp_socket());
  if (!norv::connect_loopback(socket.get(), port, 15)) return "(no connection)";
  norv::send_all(socket.get(), request.data(), request.size());
  std::string reply;
  char buf[4096];
  // Zero and a negative count both end the loop, so a broken connection returns whatever arrived
  // before it, perhaps nothing.
  for (long n; (n = norv::receive_some(socket.get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply;
}

// The prefix is nine characters long, so in "HTTP/1.1 403 ..." the code sits at positions 9 to 11.
// An empty reply or "(no connection)" gives 0, which no test expects.
int status_of(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST_F(PageServerTest, AnswersOnlyReadsOfThePageAtItsOwnAddress) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool page_in_body;
  };
  // The Host must be the exact address and port; even localhost is refused. HTTP/1.1 demands a
  // Host line, so the row without one speaks 1.0. POST and PUT with a body expect 405 but GET with
  // one expects 413: the method is judged before the body.
  const Case cases[] = {
      {"GET at its own address", "GET / HTTP/1.1\r\nHost: " + host + "\r\n", 200, true},
      {"HEAD", "HEAD /index.html HTTP/1.1\r\nHost: " + host + "\r\n", 200, false},
      {"another name (rebinding)", "GET / HTTP/1.1\r\nHost: evil.example\r\n", 403, false},
      {"another name with the port", "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(server_->port()) + "\r\n",
       403, false},
      {"localhost", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n", 403, false},
      {"no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403, false},
      {"no Host", "GET / HTTP/1.0\r\n", 403, false},
      {"POST", "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nabcd", 405, false},
      {"PUT", "PUT /index.html HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1\r\n\r\nx", 405, false},
      {"DELETE", "DELETE /index.html HTTP/1.1\r\nHost: " + host + "\r\n", 405, false},
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: " + host + "\r\n", 405, false},
      {"GET with a body", "GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\nabc", 413, false},
      {"GET with a chunked body", "GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       413, false},
      {"a way out, still", "GET /../secret.txt HTTP/1.1\r\nHost: " + host + "\r\n", 404, false},
      {"an escaped way out, still", "GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: " + host + "\r\n", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests with a body carry it already; the others end their head here.
    std::string request = c.request;
    // The added header and blank line complete the head. Connection: close asks the server to hang
    // up after its reply, which lets the read loop in exchange finish.
    if (request.find("\r\n\r\n") == std::string::npos) request += "Connection: close\r\n\r\n";
    std::string reply = exchange(server_->port(), request);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_EQ(reply.find("<p>sayfa</p>") != std::string::npos, c.page_in_body) << reply;
    EXPECT_EQ(reply.find("SECRET"), std::string::npos);
  }
}

// A body of 1 GiB sent in chunks is refused on its head; the server never
// reads it, so the sender is cut off long before its end.
TEST_F(PageServerTest, HugeChunkedPostIsRefusedUnread) {
  norv::Socket socket(norv::tcp_socket());
  ASSERT_TRUE(norv::connect_loopback(socket.get(), server_->port(), 15));
  const std::string head = "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(norv::send_all(socket.get(), head.data(), head.size()));
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    long n = norv::receive_some(socket.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(status_of(reply), 405) << reply;
  const std::size_t GIB = std::size_t{1} << 30, CHUNK = std::size_t{1} << 20;
  // Chunk sizes are hexadecimal: 100000 is 1,048,576 bytes, equal to CHUNK, so the two must change
  // together. No zero-size chunk is sent, so the body never reaches its end.
  const std::string chunk = "100000\r\n" + std::string(CHUNK, 'a') + "\r\n";
  std::size_t sent = 0;
  while (sent < GIB && norv::send_all(socket.get(), chunk.data(), chunk.size())) sent += CHUNK;
  // The limit is 64 MiB, or 64 chunks, and not zero, because socket buffers can take some data
  // before a send fails.
  EXPECT_LT(sent, GIB / 16) << "the server kept reading the body";
  // The page is still served.
  httplib::Client client("127.0.0.1", server_->port());
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(PageServerTest, ConnectionOfAnotherUserIsClosedUnanswered) {
  if (!norv::test::can_switch_user()) GTEST_SKIP() << "switching to another user needs root";
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(norv::test::exchange_as_other_user(server_->port(), request), 0);
  // The same bytes sent as the test's own user get the page, so the request itself is not what was
  // refused above.
  EXPECT_EQ(status_of(exchange(server_->port(), request)), 200);
}

// The error must come from start itself, not from a later request.
TEST(PageServerStart, RefusesAMissingFolder) {
  norv::test::TempDir dir;
  EXPECT_THROW(norv::PageServer::start(dir.path() / "nope"), std::runtime_error);
}

}  // namespace
