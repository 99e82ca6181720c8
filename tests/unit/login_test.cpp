/*
 * Tests the loopback login, in which a browser posts a state and a token to a local port and the
 * program waits for that token. An Attempt starts a login and takes port and state out of the
 * connect address; roundtrip() then sends raw HTTP bytes and parses the reply, so malformed
 * requests can be sent as easily as correct ones. Replies are compared with whole expected pages,
 * ROW1 to ROW5. The later tests set wait(), cancel() and stop() against requests and against each
 * other.
 */
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "service/login.hpp"
#include "other_user.hpp"
#include "raw_socket.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

// A connected loopback socket, closed on destruction.
class Conn {
 public:
  // 15 s for connecting, each send and each read: only a guard against a hanging test.
  explicit Conn(int port) : socket_(tcp_socket()), connected_(connect_loopback(socket_.get(), port, 15)) {}
  [[nodiscard]] bool connected() const { return connected_; }
  // The namespace has to be spelled out: inside the class the plain name finds this member, not
  // the free function.
  void send_all(const std::string& data) const { norv::send_all(socket_.get(), data.data(), data.size()); }
  // One read: its byte count, 0 at an orderly end, -1 on a reset or failure.
  long receive(char* buffer, std::size_t size) const { return receive_some(socket_.get(), buffer, size); }
  // Everything until the peer closes (or the guard time passes).
  [[nodiscard]] std::string read_all() const {
    // A reset ends the loop just as an orderly close does. A test that must tell them apart calls
    // receive() itself.
    std::string out;
    char buf[4096];
    for (;;) {
      long n = receive_some(socket_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True while the peer has neither closed nor sent anything.
  [[nodiscard]] bool open_and_silent() const { return test::open_and_silent(socket_.get()); }

 private:
  // Must stay declared before connected_: members are initialised in declaration order, and
  // connected_ is computed from this socket.
  Socket socket_;
  bool connected_ = false;
};

// status stays 0 when no complete reply head arrived, which is also how a refused connection shows
// up.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Splits at the first blank line, then walks the header lines. It expects well-formed "Name:
// value" lines with one blank after the colon; a repeated name keeps its last value.
Reply parse_reply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // pos is the line end in front of the next header. The head was cut before its final line end,
  // so the last header finds no further one and the loop stops after it.
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  // In "HTTP/1.1 404 Not Found" the first blank is at 8, so the three characters from 9 on are
  // "404".
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (pos != std::string::npos) {
    auto next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast to unsigned char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    pos = next;
  }
  return r;
}

// One connection for one request. Reading goes on until the peer closes, so this fits only a
// server that closes after its reply. A failed connection is not reported here but gives a Reply
// with status 0.
Reply roundtrip(int port, const std::string& request) {
  Conn c(port);
  c.send_all(request);
  return parse_reply(c.read_all());
}

// length_header must bring its own line end or be empty; the line end added after it closes the
// head. This lets a test send a missing or false length.
std::string post(const std::string& target, const std::string& body, const std::string& length_header) {
  return "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         length_header + "\r\n" + body;
}
// Adds the true length in bytes: for "token=tok" the header is "Content-Length: 9".
std::string post(const std::string& target, const std::string& body) {
  return post(target, body, "Content-Length: " + std::to_string(body.size()) + "\r\n");
}

// The page is spelled out here on its own, so any change to the served markup, down to one byte,
// has to be repeated here. Title and text are inserted without escaping.
std::string expected_page(const std::string& title, const std::string& text) {
  return "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Norvane</title><style>"
         "body{font-family:'IBM Plex Sans','Segoe UI',system-ui,sans-serif;background:#f3f5f7;color:#15171a;margin:0}"
         "main{max-width:420px;margin:15vh auto;background:#fff;border-radius:16px;padding:24px}"
         "p{color:#5b6168}</style></head><body><main><h1 style=\"font-size:18px\">" +
         title + "</h1><p>" + text + "</p></main></body></html>";
}

// Expected for a GET, even one on /callback.
const std::string ROW1 = expected_page("Bulunamadı", "Bu adres yalnız Norvane girişinde kullanılır.");
// Expected for a POST to another path, and for a correct POST once the attempt is over.
const std::string ROW2 = expected_page("Bulunamadı", "Giriş isteği geçersiz veya zaten tamamlandı.");
// Expected when the length is missing, zero, unreadable or too large, before state and token
// matter.
const std::string ROW3 =
    expected_page("Giriş tamamlanamadı", "İstek geçersiz. Uygulamada yeniden Giriş yap'a basın.");
// Expected for a bad state and a bad token alike, so the page does not tell which of the two was
// wrong.
const std::string ROW4 =
    expected_page("Giriş tamamlanamadı", "İstek bu uygulamaya ait değil. Uygulamada yeniden Giriş yap'a basın.");
const std::string ROW5 = expected_page("Uygulama bağlandı", "Bu sekmeyi kapatıp Norvane penceresine dönebilirsiniz.");

// A started attempt with its port and state taken from the connect address.
struct Attempt {
  // The service address only has to come back as the prefix of the connect address. If the address
  // has another form, port stays 0 and state empty, and the tests that use them fail.
  explicit Attempt(LoginOptions options = {}) : login("http://127.0.0.1:9", options) {
    url = login.start();
    std::smatch m;
    static const std::regex form(R"(^http://127\.0\.0\.1:9/desktop/connect\?port=(\d+)&state=([A-Za-z0-9_-]+)$)");
    if (std::regex_match(url, m, form)) {
      port = std::stoi(m[1]);
      state = m[2];
    }
  }
  [[nodiscard]] std::string body(const std::string& token) const { return "state=" + state + "&token=" + token; }
  LoopbackLogin login;
  std::string url;
  int port = 0;
  std::string state;
};

// Both attempts are alive at the same time, so each needs a port of its own. The pattern in
// Attempt already limits the state to letters, digits, "_" and "-".
TEST(Login, ConnectAddressCarriesPortThenA43CharacterState) {
  Attempt a, b;
  ASSERT_GT(a.port, 0) << a.url;
  EXPECT_EQ(a.state.size(), 43u);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.port, b.port);
}

TEST(Login, RequestTableAnswersEachRowAndKeepsTheAttemptOpen) {
  Attempt a;
  const std::string ok = a.body("tok");
  struct Case {
    const char* name;
    std::string request;
    int status;
    const std::string* page;
  };
  std::string wrong_state = a.state;
  // Changes one character and keeps the length, so the refusal must come from comparing the
  // content. The choice between A and B guarantees a real difference.
  wrong_state[0] = wrong_state[0] == 'A' ? 'B' : 'A';
  // The requests to other paths carry a correct body, so the path alone gets them refused;
  // "/%63allback" would decode to "/callback", which shows that paths are compared undecoded.
  // Tokens are checked after decoding: "ab%3Dc" becomes "ab=c" and "ab+c" becomes "ab c", and both
  // are refused.
  const std::vector<Case> cases = {
      {"GET on the callback", "GET /callback HTTP/1.0\r\n\r\n", 404, &ROW1},
      {"GET elsewhere", "GET /x?state=1 HTTP/1.1\r\nHost: a\r\n\r\n", 404, &ROW1},
      {"POST to another path", post("/other", ok), 404, &ROW2},
      {"POST with a query string", post("/callback?x=1", ok), 404, &ROW2},
      {"POST to an escaped path", post("/%63allback", ok), 404, &ROW2},
      {"no Content-Length", post("/callback", "", ""), 400, &ROW3},
      {"Content-Length 0", post("/callback", "", "Content-Length: 0\r\n"), 400, &ROW3},
      {"unreadable Content-Length", post("/callback", ok, "Content-Length: 1x\r\n"), 400, &ROW3},
      {"negative Content-Length", post("/callback", ok, "Content-Length: -5\r\n"), 400, &ROW3},
      {"Content-Length 4097", post("/callback", std::string(4097, 'a')), 400, &ROW3},
      {"wrong state", post("/callback", "state=" + wrong_state + "&token=tok"), 400, &ROW4},
      {"state of another length", post("/callback", "state=" + a.state + "x&token=tok"), 400, &ROW4},
      {"no state", post("/callback", "token=tok"), 400, &ROW4},
      {"empty state", post("/callback", "state=&token=tok"), 400, &ROW4},
      {"no token", post("/callback", "state=" + a.state), 400, &ROW4},
      {"token of 201", post("/callback", a.body(std::string(201, 'a'))), 400, &ROW4},
      {"token with a dot", post("/callback", a.body("ab.c")), 400, &ROW4},
      {"token with an equals sign", post("/callback", a.body("ab%3Dc")), 400, &ROW4},
      {"token with a blank", post("/callback", a.body("ab+c")), 400, &ROW4},
      {"token with a line break", post("/callback", a.body("ab%0Ac")), 400, &ROW4},
      {"token with a byte above 127", post("/callback", a.body("ab\xC3\xA7")), 400, &ROW4},
      {"token with an escaped byte above 127", post("/callback", a.body("ab%C3%A7")), 400, &ROW4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = roundtrip(a.port, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, *c.page);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
  }
  // For other methods only an error status is required, and that the body is not one of the login
  // pages.
  Reply put = roundtrip(a.port, "PUT /callback HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_GE(put.status, 400);
  EXPECT_EQ(put.body.find("Norvane"), std::string::npos);

  // None of the refusals ended the attempt: a correct request still lands.
  Reply accepted = roundtrip(a.port, post("/callback", a.body("tok-1_A")));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, ROW5);
  EXPECT_EQ(accepted.headers["cache-control"], "no-store");
  // The token arrived before anyone waited, so it must have been kept for this call.
  EXPECT_EQ(a.login.wait(30), "tok-1_A");
}

// 200 characters is the longest token taken; the table above has 201 refused. The body also
// carries unknown fields and a second token, so the first token must win and the rest be ignored.
TEST(Login, FullBodyWithLongestTokenIsAcceptedAndASecondPostRefused) {
  Attempt a;
  const std::string token(200, 'Z');
  std::string body = "x=1&state=" + a.state + "&token=" + token + "&token=second&pad=";
  // The padding fills what the fields leave free, which brings the body to exactly the limit,
  // whatever the length of the state.
  body += std::string(MAX_BODY - body.size(), 'p');
  ASSERT_EQ(body.size(), MAX_BODY);
  Reply first = roundtrip(a.port, post("/callback", body));
  EXPECT_EQ(first.status, 200);
  // The page must repeat neither the token nor the state.
  EXPECT_EQ(first.body.find(token), std::string::npos);
  EXPECT_EQ(first.body.find(a.state), std::string::npos);

  // Sent before wait() is called, so it is the acceptance that closes the attempt to further
  // tokens. The first token must also survive this second post.
  Reply second = roundtrip(a.port, post("/callback", a.body("other")));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, ROW2);
  EXPECT_EQ(a.login.wait(30), token);
}

// A request refused before its body was read leaves that body unread on the
// connection. Closed as it is, the connection would end in a reset, and a
// browser that meets the reset before it has read the reply shows "connection
// reset" instead of the page. The reply must arrive whole, then the end.
TEST(Login, RefusalBeforeTheBodyEndsInAnOrderlyCloseAfterTheWholePage) {
  Attempt a;
  struct Case {
    const char* name;
    std::string request;
    const std::string* page;
  } cases[] = {
      {"a body over the limit", post("/callback", std::string(MAX_BODY + 1, 'a')), &ROW3},
      {"a body of 64 KiB over the limit", post("/callback", std::string(65536, 'a')), &ROW3},
      {"an unreadable length", post("/callback", std::string(3000, 'a'), "Content-Length: 3x\r\n"), &ROW3},
      {"another path", post("/other", std::string(3000, 'a')), &ROW2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(a.port);
    ASSERT_TRUE(conn.connected());
    conn.send_all(c.request);
    std::string raw;
    // Keeps the result of the final read, which read_all() would discard: 0 for an orderly close,
    // -1 for a reset.
    long last = 0;
    char buf[4096];
    while ((last = conn.receive(buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(last));
    EXPECT_EQ(last, 0) << "the reply ended in a reset, not in an orderly close";
    EXPECT_EQ(parse_reply(raw).body, *c.page);
  }
}

TEST(Login, EscapedFieldsAndContentTypeDoNotMatter) {
  Attempt a;
  // The length counts the bytes as sent, before decoding; the 6 are for "empty&", a field without
  // a value. "%41" decodes to "A", so the token is "Ab-_9".
  Reply r = roundtrip(a.port, "POST /callback HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(a.body("%41b-_9").size() + 6) + "\r\n\r\nempty&" + a.body("%41b-_9"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(a.login.wait(30), "Ab-_9");
}

// start() is not called: the state exists from construction on, and answer_bytes() takes the
// request directly. The cases share one login, so their order matters: the accepted one must come
// before the one that finds the attempt completed.
TEST(Login, BytesHandedOverWithoutASocketAreAnsweredAsTheListenerDoes) {
  LoopbackLogin login("https://svc.example");
  const std::string state = login.state();
  // "HTTP/1.1 " is 9 characters long, so the status code starts at index 9. -1 stands for no
  // reply.
  auto status_of = [](const std::string& reply) {
    return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : -1;
  };
  auto body_of = [](const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const std::string* page;
  } cases[] = {
      {"GET", "GET /callback HTTP/1.1\r\nHost: a\r\n\r\n", 404, &ROW1},
      {"no Content-Length", post("/callback", "", ""), 400, &ROW3},
      {"wrong state", post("/callback", "state=x&token=tok"), 400, &ROW4},
      {"accepted", post("/callback", "state=" + state + "&token=tok-1"), 200, &ROW5},
      {"after the token", post("/callback", "state=" + state + "&token=tok-2"), 404, &ROW2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = login.answer_bytes(c.request);
    EXPECT_EQ(status_of(reply), c.status);
    EXPECT_EQ(body_of(reply), *c.page);
  }
  EXPECT_EQ(status_of(login.answer_bytes("")), -1);  // nothing read, nothing answered
  // A wait of 0 seconds still returns a token that has already arrived, and it is the first one,
  // not "tok-2".
  EXPECT_EQ(login.wait(0), "tok-1");
}

TEST(Login, StopBeforeStartAndTwiceDoesNothing) {
  LoopbackLogin unstarted("http://127.0.0.1:9");
  unstarted.stop();
  unstarted.stop();

  Attempt a;
  a.login.stop();
  a.login.stop();
  // Checked once and without polling: the port must be refused as soon as stop() has returned.
  Conn c(a.port);
  EXPECT_FALSE(c.connected());
}

TEST(Login, ListenerWithoutExclusiveAddressUseIsNeverOpened) {
  struct Seen {
    SocketHandle socket = NO_SOCKET;
    int bound_port = -1;  // of the socket when the option was set
  } seen;
  LoginOptions o;
  // Stands in for the real option call and reports failure, after noting which socket it was given
  // and whether that socket already had a port. start() must then throw.
  o.exclusive_address_use = [&seen](SocketHandle socket) {
    seen.socket = socket;
    seen.bound_port = test::bound_port(socket);
    return false;
  };
  LoopbackLogin login("https://files.example.com", o);
  EXPECT_THROW(login.start(), std::runtime_error);
  ASSERT_NE(seen.socket, NO_SOCKET);
  // Port 0 means the socket was not yet bound; the option has to be in force before the address is
  // taken.
  EXPECT_EQ(seen.bound_port, 0) << "set before binding";
  // The socket that was bound is closed again: nothing listens.
  EXPECT_FALSE(test::is_open_socket(seen.socket));
  login.stop();
}

// Another local user reads the connect address from the browser's command
// line and posts a token of their own first: their connection is closed
// unanswered, the attempt goes on, and the log says so without the request.
TEST(Login, ConnectionOfAnotherUserIsClosedUnansweredAndTheAttemptGoesOn) {
  if (!test::can_switch_user()) GTEST_SKIP() << "switching to another user needs root";
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  Attempt a;
  const std::string foreign = post("/callback", a.body("BASKASININ-jetonu"));
  // 0 is the number of bytes that came back: the connection was made but got no answer, although
  // state and token were correct.
  EXPECT_EQ(test::exchange_as_other_user(a.port, foreign), 0) << "-1: the other user could not connect";
  // This user's browser still completes the attempt.
  Reply mine = roundtrip(a.port, post("/callback", a.body("benim")));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(a.login.wait(3600), "benim");
  log::flush();
  std::string text = test::read_file(logs.path() / "desktop.log");
  EXPECT_NE(text.find("WARNING norv_desktop.login: Başka bir kullanıcının bağlantısı reddedildi\n"), std::string::npos)
      << text;
  // The log may name the event but must contain neither the foreign token nor the state.
  EXPECT_EQ(text.find("BASKASININ"), std::string::npos);
  EXPECT_EQ(text.find(a.state), std::string::npos);
}

TEST(LoginConcurrency, CancelBeforeAnyRequestEndsTheWaitAtOnce) {
  Attempt a;
  a.login.cancel();
  // The listener still answers at this point, because closing it is left to wait(); the attempt
  // itself is already over, so even a correct post gets 404.
  Reply late = roundtrip(a.port, post("/callback", a.body("tok")));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, ROW2);
  EXPECT_EQ(a.login.wait(3600), std::nullopt);  // would hang the test if cancel did not count
  // The wait hands the closing to its own thread; the port is soon refused.
  EXPECT_TRUE(test::wait_for([&] { return !Conn(a.port).connected(); }));
}

TEST(LoginConcurrency, WaitTimesOutWithoutTokenAndClosesTheListener) {
  Attempt a;
  // A timeout gives the same empty result as a cancel. The listener closes shortly afterwards on
  // another thread, so the port is polled.
  EXPECT_EQ(a.login.wait(0.01), std::nullopt);
  EXPECT_TRUE(test::wait_for([&] { return !Conn(a.port).connected(); }));
}

TEST(LoginConcurrency, SilentConnectionNeitherDelaysTheWaitNorGetsAnAnswer) {
  // One idle second is enough for the checks after the wait to run while the silent connection is
  // still open, and keeps the final read short.
  Attempt a(LoginOptions{.idle_timeout = 1});
  Conn silent(a.port);
  ASSERT_TRUE(silent.connected());
  // The post is made while the silent connection is held open, so it succeeds only if connections
  // are served side by side.
  std::thread browser([&] { roundtrip(a.port, post("/callback", a.body("tok"))); });
  EXPECT_EQ(a.login.wait(3600), "tok");
  // The wait returned while the idle connection was still being served.
  EXPECT_TRUE(silent.open_and_silent());
  browser.join();
  // After the idle time the connection is closed without a single byte.
  EXPECT_EQ(silent.read_all(), "");
}

TEST(LoginConcurrency, RacingCorrectPostsAcceptExactlyOne) {
  Attempt a;
  constexpr int N = 6;
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed.
  std::vector<int> statuses(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] { statuses[i] = roundtrip(a.port, post("/callback", a.body("t" + std::to_string(i)))).status; });
  }
  // Waits while the posts are still running, so the listener may close before some of them
  // connect; those end with status 0.
  auto token = a.login.wait(3600);
  for (auto& t : threads) t.join();
  int accepted = -1;
  for (int i = 0; i < N; ++i) {
    if (statuses[i] == 200) {
      EXPECT_EQ(accepted, -1) << "two requests accepted";
      accepted = i;
    } else {
      // Refused by the attempt, or by the system once the listener closed.
      EXPECT_TRUE(statuses[i] == 404 || statuses[i] == 0) << statuses[i];
    }
  }
  ASSERT_NE(accepted, -1);
  // The token handed out must belong to the request that was told 200: if request 3 was accepted,
  // the token is "t3".
  EXPECT_EQ(token, "t" + std::to_string(accepted));
}

// The three calls may overlap in any order. Whatever the order, the wait must end without a token
// and the port must be closed.
TEST(LoginConcurrency, ConcurrentStopsAndCancelAreSafe) {
  Attempt a;
  std::thread t1([&] { a.login.stop(); });
  std::thread t2([&] { a.login.stop(); });
  std::thread t3([&] { a.login.cancel(); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(a.login.wait(3600), std::nullopt);
  EXPECT_FALSE(Conn(a.port).connected());
}

}  // namespace
}  // namespace norv
