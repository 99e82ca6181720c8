// The shared HTTPS client and the service client against small loopback servers.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "service/api.hpp"
#include "devservice.hpp"
#include "service/net.hpp"
#include "raw_socket.hpp"
#include "test_support.hpp"
#include "base/threads.hpp"

namespace norv {
namespace {

using namespace std::chrono_literals;

// What a server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  // Filled from the raw request target, so it holds the path as well as the query, still
  // percent-encoded; path above is the part without the query.
  std::string query;
  httplib::Headers headers;
  std::string body;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  // Gives the first value stored under the name. An absent header and an empty one both come back
  // as an empty string, so tests of absence use has().
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A loopback HTTP(S) server that records requests and counts connections.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Pass an httplib::SSLServer to serve HTTPS; url() picks the scheme from the object's runtime
  // type. When the constructor returns, the port is bound and the server is running.
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    // Set high so that the server does not end a kept-alive connection by request count in the
    // middle of a test that counts connections.
    server_->set_keep_alive_max_count(1000);
    // Kept-alive connections hold a worker each: room for the concurrency test.
    server_->new_task_queue = [] { return new httplib::ThreadPool(40); };
    // Shared by GET, POST and DELETE. The request is recorded before the handler runs, so seen()
    // already shows a request whose handler is still waiting.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock and run after it is released. Slow handlers can then
      // overlap, and on() can replace handler_ while an older copy is still running.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.target, req.headers, req.body});
        // A connection is told by the client's source port: requests on one kept-alive connection
        // share it, so ten calls over one connection leave one entry in the set.
        connections_.insert(req.remote_port);
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    // The pattern matches whatever path is asked for; the handler set with on() does its own
    // routing where a test needs it.
    server_->Get(".*", record);
    server_->Post(".*", record);
    server_->Delete(".*", record);
    // PUT uses httplib's content-reader form, which hands the body over in pieces and leaves
    // req.body unfilled. The pieces are joined here and put into a copy of the const request, so
    // handlers and seen() find the body in the same place as for the other methods.
    server_->Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      std::string body;
      read([&](const char* data, std::size_t size) {
        body.append(data, size);
        // True asks the reader for more; false would abort the upload.
        return true;
      });
      httplib::Request copy = req;
      copy.body = std::move(body);
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({copy.method, copy.path, copy.target, copy.headers, copy.body});
        connections_.insert(req.remote_port);
        handler = handler_;
      }
      if (handler) handler(copy, res);
    });
    // Binding comes before the thread starts, so port_ is final before anyone calls url(). The
    // accept loop blocks until stop(), hence its own thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Without this wait a very short test could call stop() before the loop runs; the stop might
    // then be missed and the destructor's join would not return.
    test::wait_for([this] { return server_->is_running(); });
  }

  ~TestServer() {
    // The order matters: handlers waiting on release_ must be let go first, because the listening
    // thread ends only after its workers have finished, and the join waits for that thread.
    release_.set();
    server_->stop();
    thread_.join();
  }

  // The registered handlers and the thread capture this, so the object must stay at one address.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Takes effect for requests that fetch their handler after this call; one already running keeps
  // its own copy.
  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Replies with `status` and the body as JSON.
  void reply(int status, std::string body, std::string type = "application/json") {
    // Captures by value, since the handler outlives this call and its arguments.
    on([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }

  [[nodiscard]] std::string url(const std::string& path = "", const std::string& host = "127.0.0.1") const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") + "://" + host + ":" +
           std::to_string(port_) + path;
  }
  // Returns a copy, so the caller can look through it without the lock while more requests arrive.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Before the first request this is an empty Seen, so comparisons fail cleanly instead of reading
  // past an empty vector.
  [[nodiscard]] Seen last() const {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Set when the server shuts down, so that stalled handlers return.
  const Event& released() const { return release_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  // Guards handler_, seen_ and connections_, which the server's workers and the test thread both
  // use. Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::set<int> connections_;
  Event release_;
};

// A loopback port that refuses connections: a socket bound to it that never
// listens holds it for the whole run, so no other process can take it meanwhile.
int closed_port() {
  struct Held {
    // Must stay declared before fd: members are initialised in order, and the initialiser of fd
    // writes the chosen port here. The other way round, the = 0 would overwrite it.
    int port = 0;
    SocketHandle fd = test::loopback_socket(false, port);
    ~Held() { close_socket(fd); }
  };
  // Created on the first call and kept until the program exits, so every caller gets the same
  // port.
  static const Held held;
  return held.port;
}

// A one-connection server that answers every connection with fixed bytes and
// closes: for replies no well-behaved server sends.
class RawServer {
 public:
  // The socket is ready and port_ is set before the thread starts, so port() is valid as soon as
  // the constructor returns. Connections are served one after another on that thread.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = test::loopback_socket(true, port_);
    thread_ = std::thread([this] {
      while (true) {
        Socket c(accept_connection(fd_));
        // A failed accept is the loop's only way out; the destructor brings it about by shutting
        // the listening socket.
        if (!c.valid()) return;
        char buf[4096];
        (void)receive_some(c.get(), buf, sizeof buf);  // the request head
        // The answer goes out whatever the request was, so the same class can play a broken origin
        // server or a proxy that refuses.
        send_all(c.get(), answer_.data(), answer_.size());
        test::shut_down(c.get());
      }
    });
  }
  ~RawServer() {
    // The thread may be blocked in accept, so the socket is shut down and closed before the join;
    // joining first would wait forever.
    test::shut_down(fd_);
    close_socket(fd_);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  std::string answer_;
  SocketHandle fd_ = NO_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with the openssl CLI
// (on Windows, where no openssl program runs, once when the build is configured).
struct TestPki {
  // Declared first so that the directory exists before the constructor body writes into it, and
  // lives as long as the paths below are in use.
  test::TempDir dir;
  std::string ca, cert, key, other_ca;
#ifdef NORV_TEST_PKI
  // The files already exist in the directory named by the build, so only the paths are put
  // together here.
  TestPki() {
    std::string p = NORV_TEST_PKI;
    ca = p + "/ca.pem";
    cert = p + "/server.pem";
    key = p + "/server.key";
    other_ca = p + "/other.pem";
    ok = true;
  }
#else
  TestPki() {
    auto p = dir.path().string();
    ca = p + "/ca.pem";
    cert = p + "/server.pem";
    key = p + "/server.key";
    other_ca = p + "/other.pem";
    // Clients match the host they asked for against these names, so both the IP address and
    // localhost have to be listed; the certificate's CN alone is not enough for modern checks.
    dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Makes, in order, the CA, the server's key and signing request, the server certificate signed
    // by that CA, and a second CA that signs nothing and serves as the wrong trust anchor. -nodes
    // leaves the keys without a passphrase, so nothing prompts for one.
    std::string cmd = "cd '" + p + "' && " +
                      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
                      ">/dev/null 2>&1 && "
                      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                      ">/dev/null 2>&1 && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                      "-days 2 -extfile ext.cnf >/dev/null 2>&1 && "
                      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
                      "-subj /CN=OtherCA >/dev/null 2>&1";
    // The commands are joined with &&, so a zero exit status means that every one of them
    // succeeded. The test asserts ok before it uses the files.
    ok = std::system(cmd.c_str()) == 0;
  }
#endif
  bool ok = false;
};

// Performs a request that is expected to fail and hands the error back by value for inspection.
// Exceptions of other types pass through to the test. If nothing is thrown, the test is marked as
// failed and a placeholder error lets the caller carry on.
net::TransportError transport_failure(net::Session& session, const net::Request& request) {
  try {
    session.perform(request);
  } catch (const net::TransportError& e) {
    return e;
  }
  ADD_FAILURE() << "the request did not fail";
  return net::TransportError(net::FailureKind::other, "none", "none");
}

// ---------------------------------------------------------------- envelope

class ApiClientTest : public ::testing::Test {
 protected:
  // Member order matters: the client is built from server.url(), so the server comes first, and it
  // is destroyed after the client and its connections.
  TestServer server;
  int unauthorized_calls = 0;
  std::thread::id callback_thread;
  // The callback writes to fixture members declared above it, which are therefore initialised
  // before the client can call it. The thread id is kept to show on which thread the callback
  // runs.
  ApiClient client{server.url(), std::string("tok-123"), [this] {
                     ++unauthorized_calls;
                     callback_thread = std::this_thread::get_id();
                   }};
};

struct EnvelopeCase {
  const char* name;
  int status;
  const char* body;
  const char* content_type;
  // Success: the expected data ("absent" for none). Failure: code, message, details.
  bool success;
  // The marker "absent" means that the optional holds no value at all, which differs from "null",
  // where it holds a JSON null.
  const char* data;
  const char* code;
  const char* message;
};

// Runs replies through one client and checks how each is sorted: a truthy isSuccess returns the
// data, a falsy one raises the server's own code and message, and a body that is no envelope
// raises BAD_RESPONSE. The HTTP status decides none of this; it is only reported in the error.
TEST_F(ApiClientTest, EnvelopeRules) {
  const char* bad200 = "Sunucudan beklenmeyen yanıt geldi (HTTP 200).";
  // Expected when a failure envelope brings no usable text: exceptionMessage is missing or null.
  const char* fallback = "İşlem tamamlanamadı. Yeniden deneyin.";
  // A well-formed envelope larger than any reply the service sends: never held whole.
  static const std::string huge = R"({"isSuccess":true,"data":")" + std::string(MAX_REPLY_BYTES + 1, 'x') + "\"}";
  // 64 levels with the envelope's own object are read; one more is refused.
  static const std::string deepest_data = test::nested_arrays(63, "1");
  // 63 nested arrays inside the envelope's object make 64 levels, the deepest that is still read.
  static const std::string deepest = R"({"isSuccess":true,"data":)" + deepest_data + "}";
  // 64 arrays plus the envelope's object make 65 levels, one too many, so the whole reply counts
  // as BAD_RESPONSE.
  static const std::string too_deep = R"({"isSuccess":true,"data":)" + test::nested_arrays(64, "1") + "}";
  static const std::string hostile = R"({"isSuccess":true,"data":)" + test::nested_arrays(test::HOSTILE_DEPTH) + "}";
  // The rows hold bare pointers into the strings above, so those strings must outlive the loop and
  // must not be changed.
  const EnvelopeCase cases[] = {
      {"data returned", 200, R"({"isSuccess":true,"data":{"a":[1,2]}})", "application/json", true, R"({"a":[1,2]})", nullptr, nullptr},
      {"no data key is absent", 200, R"({"isSuccess":true})", "application/json", true, "absent", nullptr, nullptr},
      {"null data is null", 200, R"({"isSuccess":true,"data":null})", "application/json", true, "null", nullptr, nullptr},
      {"status does not decide success", 404, R"({"isSuccess":true,"data":7})", "application/json", true, "7", nullptr, nullptr},
      {"truthy number", 200, R"({"isSuccess":1,"data":1})", "application/json", true, "1", nullptr, nullptr},
      {"truthy text", 200, R"({"isSuccess":"no","data":1})", "application/json", true, "1", nullptr, nullptr},
      {"truthy array", 200, R"({"isSuccess":[0],"data":1})", "application/json", true, "1", nullptr, nullptr},
      {"failure with nothing else", 200, R"({"isSuccess":false})", "application/json", false, "absent", "UNKNOWN",
       fallback},
      {"failure envelope on 200", 200,
       R"({"isSuccess":false,"message":"WS_GONE","exceptionMessage":"Çalışma alanı bulunamadı.","data":{"id":"w1"}})",
       "application/json", false, R"({"id":"w1"})", "WS_GONE", "Çalışma alanı bulunamadı."},
      {"empty texts fall back", 409, R"({"isSuccess":false,"message":"","exceptionMessage":null})",
       "application/json", false, "absent", "UNKNOWN", fallback},
      {"non-text code is written out", 400, R"({"isSuccess":false,"message":42,"exceptionMessage":"x"})",
       "application/json", false, "absent", "42", "x"},
      {"zero is false", 200, R"({"isSuccess":0})", "application/json", false, "absent", "UNKNOWN", fallback},
      {"empty text is false", 200, R"({"isSuccess":""})", "application/json", false, "absent", "UNKNOWN", fallback},
      {"empty array is false", 200, R"({"isSuccess":[]})", "application/json", false, "absent", "UNKNOWN", fallback},
      {"empty object is false", 200, R"({"isSuccess":{}})", "application/json", false, "absent", "UNKNOWN", fallback},
      {"null is false", 200, R"({"isSuccess":null})", "application/json", false, "absent", "UNKNOWN", fallback},
      {"proxy error page", 502, "<html><body>Bad Gateway</body></html>", "text/html", false, "absent", "BAD_RESPONSE",
       "Sunucudan beklenmeyen yanıt geldi (HTTP 502)."},
      {"empty body", 200, "", "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"not JSON", 200, "isSuccess: true", "text/plain", false, "absent", "BAD_RESPONSE", bad200},
      {"JSON array", 200, R"([{"isSuccess":true}])", "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"object without isSuccess", 200, R"({"data":1})", "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"JSON text", 200, R"("isSuccess")", "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"reply past the size cap", 200, huge.c_str(), "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"nested 64 deep", 200, deepest.c_str(), "application/json", true, deepest_data.c_str(), nullptr, nullptr},
      {"nested 65 deep", 200, too_deep.c_str(), "application/json", false, "absent", "BAD_RESPONSE", bad200},
      {"nested 100 000 deep", 200, hostile.c_str(), "application/json", false, "absent", "BAD_RESPONSE", bad200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the server's answer for this row; the client and its session stay the same, so a
    // refused reply must not spoil the rows that follow.
    server.reply(c.status, c.body, c.content_type);
    if (c.success) {
      std::optional<Json> data = client.get("/api/v1/me");
      if (std::string(c.data) == "absent") {
        EXPECT_FALSE(data.has_value());
      } else {
        ASSERT_TRUE(data.has_value());
        // Compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(*data, Json::parse(c.data));
      }
      continue;
    }
    try {
      client.get("/api/v1/me");
      ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
      // what() has to carry the same text as message, for code that catches only std::exception.
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.status, c.status);
      if (std::string(c.data) == "absent") {
        EXPECT_FALSE(e.details.has_value());
      } else {
        ASSERT_TRUE(e.details.has_value());
        EXPECT_EQ(*e.details, Json::parse(c.data));
      }
    }
  }
  // No row answers 401, so neither failure envelopes nor unreadable replies may trigger the
  // sign-out callback.
  EXPECT_EQ(unauthorized_calls, 0);
}

struct UnauthorizedCase {
  const char* name;
  std::optional<std::string> token;
  bool session_check;
  const char* body;
  int calls;
  const char* code;
};

// The callback needs three things at once: status 401, a non-empty token and session_check on. The
// rows take away one of the last two at a time. The HTML row shows that the status alone counts:
// the body is no envelope and gives BAD_RESPONSE, yet the callback still runs once.
TEST_F(ApiClientTest, UnauthorizedCallbackRunsOnceWithTokenAndCheckOnly) {
  const UnauthorizedCase cases[] = {
      {"signed in, check on", "tok", true, R"({"isSuccess":false,"message":"UNAUTHORIZED"})", 1, "UNAUTHORIZED"},
      {"signed in, check off", "tok", false, R"({"isSuccess":false,"message":"UNAUTHORIZED"})", 0, "UNAUTHORIZED"},
      {"never signed in", std::nullopt, true, R"({"isSuccess":false,"message":"UNAUTHORIZED"})", 0, "UNAUTHORIZED"},
      {"empty token", "", true, R"({"isSuccess":false,"message":"UNAUTHORIZED"})", 0, "UNAUTHORIZED"},
      {"HTML answer", "tok", true, "<html>401</html>", 1, "BAD_RESPONSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(401, c.body, "application/json");
    client.set_token(c.token);
    // Reset for each row, because the fixture and its counter are shared by the whole loop.
    unauthorized_calls = 0;
    RequestOptions options;
    options.session_check = c.session_check;
    try {
      client.post("/api/v1/workspaces/w/teams", options);
      ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.status, 401);
      if (std::string(c.code) == "BAD_RESPONSE") {
        EXPECT_NE(e.message.find("(HTTP 401)"), std::string::npos);
      }
    }
    EXPECT_EQ(unauthorized_calls, c.calls);
    if (c.calls > 0) {
      // The callback must run on the thread that made the call, so that it is finished before that
      // call raises its error.
      EXPECT_EQ(callback_thread, std::this_thread::get_id());
    }
  }
}

TEST_F(ApiClientTest, CallbackThatSignsOutRunsBeforeTheFailureIsRaised) {
  server.reply(401, R"({"isSuccess":false,"message":"UNAUTHORIZED"})");
  // The callback needs the client it is being passed to, which does not exist yet. The pointer is
  // filled in right after construction, before the first request can trigger the callback.
  ApiClient* self = nullptr;
  bool raised_before_callback = false;
  bool raised = false;
  ApiClient signing_out(server.url(), std::string("tok"), [&] {
    // Copies the flag that the catch block sets, so it would be true only if the callback ran
    // after the error had reached the caller.
    raised_before_callback = raised;
    // Re-enters the client from its own callback; a client that held a non-recursive token lock
    // during the call would hang here.
    self->set_token(std::nullopt);  // what the account flow does
  });
  self = &signing_out;
  try {
    signing_out.get("/api/v1/me");
  } catch (const ApiError& e) {
    raised = true;
    EXPECT_EQ(e.status, 401);
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(raised_before_callback);
  EXPECT_FALSE(signing_out.token().has_value());
  // Signed out now: the next 401 does not call again.
  EXPECT_THROW(signing_out.get("/api/v1/me"), ApiError);
}

TEST_F(ApiClientTest, SendsHeadersQueryAndBodyWithoutTouchingTheCallersMap) {
  server.reply(200, R"({"isSuccess":true})");
  RequestOptions options;
  options.headers = {{"Idempotency-Key", "desktop-1"}, {"X-Extra", "yes"}};
  // Kept to show that the client adds its own headers to a copy and leaves the caller's options as
  // they were.
  const auto before = options.headers;
  // The order is deliberately not alphabetical, because the query must keep the caller's order.
  // The value of q holds characters that would split the query if they were left unencoded.
  options.params = {{"page", "1"}, {"q", "a b&c=d/ğ"}, {"limit", "20"}};
  // The null field must arrive as a JSON null and not be dropped; the non-ASCII title checks that
  // UTF-8 survives the trip.
  options.json = Json{{"title", "Yıllık rapor"}, {"quickSend", true}, {"retentionExpiresAt", nullptr}};
  client.post("/api/v1/workspaces/w1/transfers", options);

  EXPECT_EQ(options.headers, before);
  Seen s = server.last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/v1/workspaces/w1/transfers");
  // The space becomes +, the reserved &, = and / become %26, %3D and %2F, and ğ becomes its two
  // UTF-8 bytes, %C4%9F.
  EXPECT_EQ(s.query, "/api/v1/workspaces/w1/transfers?page=1&q=a+b%26c%3Dd%2F%C4%9F&limit=20");
  EXPECT_EQ(s.get("Idempotency-Key"), "desktop-1");
  EXPECT_EQ(s.get("X-Extra"), "yes");
  EXPECT_EQ(s.get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(s.get("User-Agent"), "Norvane-Desktop/1.0.7 (Windows)");
  EXPECT_EQ(s.get("Content-Type"), "application/json");
  EXPECT_FALSE(s.has("Origin"));
  EXPECT_EQ(Json::parse(s.body), *options.json);
}

TEST_F(ApiClientTest, RequestsWithoutBodyAndTokenReplacement) {
  server.reply(200, R"({"isSuccess":true})");
  client.post("/api/v1/auth/logout");
  Seen logout = server.last();
  EXPECT_EQ(logout.method, "POST");
  EXPECT_TRUE(logout.body.empty());
  // A POST without a body still states its length, so the server does not wait for one or reject
  // the request.
  EXPECT_EQ(logout.get("Content-Length"), "0");
  EXPECT_FALSE(logout.has("Content-Type")) << logout.get("Content-Type");  // no body, so no type either

  // A new token applies from the next request on, without building a new client.
  client.set_token(std::string("tok-new"));
  client.get("/api/v1/me");
  EXPECT_EQ(server.last().get("Authorization"), "Bearer tok-new");
  EXPECT_EQ(server.last().method, "GET");
  client.set_token(std::nullopt);
  client.get("/api/v1/me");
  EXPECT_FALSE(server.last().has("Authorization"));
}

// Uses the client's bare HTTP session, as an upload to a signed address would. The service token
// must not leave with such a request, while the User-Agent still goes along.
TEST_F(ApiClientTest, HttpClientCarriesUserAgentButNeverTheToken) {
  server.reply(200, "stored");
  net::Request put;
  put.method = "PUT";
  put.url = server.url("/storage/part-1?X-Sig=abc");
  put.body = "part bytes";
  put.has_body = true;
  net::Response r = client.http().perform(put);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stored");
  Seen s = server.last();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.body, "part bytes");
  EXPECT_EQ(s.get("User-Agent"), "Norvane-Desktop/1.0.7 (Windows)");
  EXPECT_FALSE(s.has("Authorization"));
  EXPECT_FALSE(s.has("Origin"));
}

TEST_F(ApiClientTest, TransportFailuresBecomeNetworkErrorWithTheCauseNested) {
  struct Case {
    const char* name;
    std::string base;
  };
  // Promises 200 bytes but sends 15 and then ends the connection, so the client gets a valid head
  // and a body that can never be completed.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"isSuccess\":tr");
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port())},
      {"body cut off midway", "http://127.0.0.1:" + std::to_string(cut.port())},
      {"invalid address", "ht!tp://nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiClient failing(c.base, std::string("tok"), [this] { ++unauthorized_calls; });
    try {
      failing.get("/api/v1/me");
      ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, "NETWORK_ERROR");
      EXPECT_STREQ(e.what(), NETWORK_MESSAGE);
      // Status 0 means that no complete HTTP answer was received. It holds for the cut-off body
      // too, although a 200 line had already arrived.
      EXPECT_EQ(e.status, 0);
      EXPECT_FALSE(e.details.has_value());
      // std::throw_with_nested throws a type derived from both the error and
      // std::nested_exception. ApiError itself need not derive from the latter, so the cast looks
      // at the runtime type.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      // The cause stays available to the caller: rethrowing it gives the original transport error.
      EXPECT_THROW(nested->rethrow_nested(), net::TransportError);
    }
  }
  EXPECT_EQ(unauthorized_calls, 0);
}

TEST_F(ApiClientTest, ReadTimeOutIsANetworkError) {
  const Event& released = server.released();
  server.on([&released](const httplib::Request&, httplib::Response& res) {
    // Waits far longer than the client's limit, so the time-out has to come first. The server's
    // destructor sets the event, so the test does not sit through the full ten seconds.
    released.wait_for(10s);
    res.set_content(R"({"isSuccess":true})", "application/json");
  });
  RequestOptions options;
  // In seconds: 0.3 is 300 ms.
  options.timeout = 0.3;
  try {
    client.get("/api/v1/me", options);
    ADD_FAILURE() << "no ApiError";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "NETWORK_ERROR");
  }
}

// ---------------------------------------------------------------- redirects

TEST(NetRedirect, AuthorizationStaysWithItsHost) {
  // Two servers stand for two origins. The first redirects either to itself or to the second, and
  // the records show which request carried the token.
  TestServer origin;
  TestServer other;
  other.reply(200, R"({"isSuccess":true})");
  origin.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/same") {
      // A relative target keeps scheme, host and port, so the token may follow.
      res.set_redirect("/final");
    } else if (req.path == "/cross") {
      res.set_redirect(other.url("/final", "localhost"));
    } else {
      res.set_content(R"({"isSuccess":true})", "application/json");
    }
  });
  ApiClient client(origin.url(), std::string("tok-xyz"));

  client.get("/same");
  ASSERT_EQ(origin.last().path, "/final");
  EXPECT_EQ(origin.last().get("Authorization"), "Bearer tok-xyz");

  client.get("/cross");
  // Asserted first so that the checks below look at a real request and not at the empty Seen that
  // last() gives when nothing arrived.
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.last().path, "/final");
  EXPECT_FALSE(other.last().has("Authorization"));
  EXPECT_EQ(other.last().get("User-Agent"), "Norvane-Desktop/1.0.7 (Windows)");
}

// ---------------------------------------------------------------- transport

net::SessionOptions trust(const std::string& ca_file, bool system_certificates) {
  net::SessionOptions options;
  options.ca_file = ca_file;
  options.system_certificates = system_certificates;
  return options;
}

// Each row opens a session with its own trust settings against one HTTPS server. The connection is
// accepted when the test CA is among the trusted ones, with or without the system's certificates,
// and fails as a certificate error otherwise.
TEST(NetTls, TrustIsTheUnionOfTheCaFileAndTheSystem) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  TestServer server(std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str()));
  server.reply(200, "secure");
  net::Request get;
  get.url = server.url("/x");

  struct Case {
    const char* name;
    net::SessionOptions options;
    bool trusted;
  };
  const Case cases[] = {
      {"test CA plus system", trust(pki.ca, true), true},
      {"test CA alone", trust(pki.ca, false), true},
      {"shipped file and system only", trust("", true), false},
      {"another CA", trust(pki.other_ca, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trust is given when a session is created, so each row needs a new one; a shared session
    // might also reuse a connection that an earlier row had accepted.
    auto session = net::new_session(c.options);
    if (c.trusted) {
      EXPECT_EQ(session->perform(get).body, "secure");
      continue;
    }
    net::TransportError e = transport_failure(*session, get);
    EXPECT_EQ(e.kind(), net::FailureKind::certificate) << e.what();
    // describe() takes an exception_ptr and returns two texts, one for the user and one for the
    // log.
    auto [user, log] = net::describe(std::make_exception_ptr(e), get.url);
    // rfind with position 0 is a starts-with test, so the rest of the message may change freely.
    EXPECT_EQ(user.rfind("Depolama sunucusunun (127.0.0.1) güvenlik sertifikası", 0), 0u) << user;
  }
}

TEST(NetFailures, TimeOutRefusalAndProxyRefusalTakeTheirRows) {
  TestServer stalled;
  const Event& released = stalled.released();
  stalled.on([&released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  // Answers whatever it receives with 403, so a client asking it for a CONNECT tunnel is turned
  // away.
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    std::string url;
    net::SessionOptions options;
    net::FailureKind kind;
    const char* user_start;
  };
  net::SessionOptions via_proxy;
  via_proxy.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Every URL carries sig=secret so that the log text can be checked for it. The name under
  // .invalid is reserved never to resolve, so the last row can get its answer only from the proxy.
  const Case cases[] = {
      {"read time-out", stalled.url("/slow?sig=secret"), {}, net::FailureKind::timeout,
       "Depolama sunucusu (127.0.0.1) zamanında yanıt vermedi."},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/p?sig=secret", {},
       net::FailureKind::connection, "Depolama sunucusuna (127.0.0.1) bağlanılamadı."},
      {"proxy refuses CONNECT", "https://storage.invalid/p?sig=secret", via_proxy, net::FailureKind::proxy,
       "Vekil sunucu (proxy) bağlantıya izin vermedi. BT ekibinize storage.invalid adresine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = net::new_session(c.options);
    net::Request req;
    req.url = c.url;
    // Short against the stalled handler's ten seconds, so the first row ends by time-out; the
    // other rows fail before it matters.
    req.read_timeout = 0.3;
    req.connect_timeout = 5;
    net::TransportError e = transport_failure(*session, req);
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    auto [user, log] = net::describe(std::make_exception_ptr(e), c.url);
    EXPECT_EQ(user.rfind(c.user_start, 0), 0u) << user;
    // Log lines may name the host but must not repeat the query, where signed URLs carry their
    // credentials.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST(NetProxy, InternetSettingsRouteRequestsThroughTheProxyExceptBypassedHosts) {
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  TestServer direct;
  direct.reply(200, "direct");
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  int reads = 0;
  net::SessionOptions options;
  // Stands in for the system's settings and counts how often they are read.
  options.internet_settings = [&]() -> std::optional<InternetSettings> {
    ++reads;
    // Names a proxy for https only and a bypass entry for local hosts.
    return InternetSettings{true, "https=" + address, "<local>"};
  };
  auto session = net::new_session(options);
  // The settings are read once, when the session is created, and not again for each request.
  EXPECT_EQ(reads, 1);

  net::Request local;
  local.url = direct.url("/x");
  // The proxy would answer 403 with an empty body, so this text proves that the request went
  // straight to the server.
  EXPECT_EQ(session->perform(local).body, "direct");

  net::Request remote;
  remote.url = "https://storage.invalid/part?sig=1";
  // The failure kind shows that this request did go to the proxy and was refused there.
  EXPECT_EQ(transport_failure(*session, remote).kind(), net::FailureKind::proxy);

  // An explicit proxy wins over the system's settings.
  options.proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  options.no_proxy = "";
  auto explicit_proxy = net::new_session(options);
  // Still one read: with an explicit proxy the second session does not ask for the system's
  // settings at all.
  EXPECT_EQ(reads, 1);
  local.connect_timeout = 5;
  // The same URL worked directly above. It fails now because the explicit proxy's port refuses
  // connections, which shows that the proxy was used.
  EXPECT_THROW(explicit_proxy->perform(local), net::TransportError);
}

TEST(NetStreaming, KnownLengthBodyIsReadThroughTheCallbackAndResponseStreams) {
  TestServer server;
  server.on([](const httplib::Request& req, httplib::Response& res) {
    // Puts the received body size into a header, so the client side can confirm it from the
    // response alone.
    res.set_header("ETag", "\"etag-" + std::to_string(req.body.size()) + "\"");
    res.set_content(std::string(300000, 'r'), "application/octet-stream");
  });
  auto session = net::new_session();
  // 3,145,745 bytes: the odd 17 keep the size from being a whole number of round buffers, so the
  // last read is a short one.
  const std::size_t total = 3 * 1024 * 1024 + 17;
  std::size_t sent = 0;
  std::size_t largest_read = 0;
  net::Request put;
  put.method = "PUT";
  put.url = server.url("/part");
  put.body_length = static_cast<std::int64_t>(total);
  put.body_reader = [&](char* buffer, std::size_t max) {
    // Never more than the buffer holds or than is left; once everything has been sent this gives
    // 0.
    std::size_t n = std::min(max, total - sent);
    // The letter depends on the absolute offset, so lost or repeated pieces shift the pattern. The
    // last byte has offset 3,145,744, which leaves 4 when divided by 26, so it must be an 'e'.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (sent + i) % 26);
    sent += n;
    largest_read = std::max(largest_read, n);
    return n;
  };
  std::size_t received = 0;
  int chunks = 0;
  put.on_data = [&](const char*, std::size_t size) {
    received += size;
    ++chunks;
    // True keeps the transfer going; the next test shows what false does.
    return true;
  };
  net::Response r = session->perform(put);
  EXPECT_EQ(r.status, 200);
  // The server sent ETag and the lookup uses etag, because header names are matched without regard
  // to case.
  EXPECT_EQ(r.header("etag"), "\"etag-" + std::to_string(total) + "\"");
  // With on_data set, the bytes go to the callback and are not collected a second time in the
  // response.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(received, 300000u);
  EXPECT_GT(chunks, 1);
  EXPECT_LT(largest_read, total);  // never asked for the whole body at once
  Seen s = server.last();
  EXPECT_EQ(s.get("Content-Length"), std::to_string(total));
  // A body of known length is announced with Content-Length and not sent chunked.
  EXPECT_FALSE(s.has("Transfer-Encoding"));
  ASSERT_EQ(s.body.size(), total);
  EXPECT_EQ(s.body[total - 1], static_cast<char>('a' + (total - 1) % 26));
}

// Unrelated to std::exception, so the tests below pass only if the session hands back the very
// exception that the callback threw.
struct Stop {};

TEST(NetStreaming, CallbackFailuresAbortAndComeBackUnchanged) {
  TestServer server;
  server.reply(200, std::string(100000, 'x'), "application/octet-stream");
  auto session = net::new_session();

  net::Request put;
  put.method = "PUT";
  put.url = server.url("/part");
  put.body_length = 1000;
  // Throws on the first read, before any body byte is produced, though 1000 were announced.
  put.body_reader = [](char*, std::size_t) -> std::size_t { throw Stop{}; };
  EXPECT_THROW(session->perform(put), Stop);

  net::Request get;
  get.url = server.url("/download");
  get.on_data = [](const char*, std::size_t) -> bool { throw Stop{}; };
  EXPECT_THROW(session->perform(get), Stop);

  // Returning false also aborts, but there is no exception to hand back, so the session reports a
  // transport error of its own.
  get.on_data = [](const char*, std::size_t) { return false; };
  EXPECT_THROW(session->perform(get), net::TransportError);

  // The pooled handle is clean again afterwards.
  get.on_data = nullptr;
  // A full reply on the same session shows that nothing of the aborted transfers is left behind:
  // neither the callbacks nor a half-read connection.
  EXPECT_EQ(session->perform(get).body.size(), 100000u);
}

// A loopback port that takes connections (the kernel completes them) but whose
// owner never accepts or reads them: a request body stops once the buffers are full.
class DeafPort {
 public:
  DeafPort() {
    fd_ = test::loopback_socket(true, port_);
  }
  ~DeafPort() { close_socket(fd_); }
  DeafPort(const DeafPort&) = delete;
  DeafPort& operator=(const DeafPort&) = delete;
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  SocketHandle fd_ = NO_SOCKET;
  int port_ = 0;
};

// Starts each request on its own thread, sets its stop event and expects it to end well before its
// read time-out. The rows cover waiting for a reply, being blocked while sending, and a stop that
// was set beforehand.
TEST(NetStopConcurrency, ASetStopEndsARequestAtOnceWhereverItWaits) {
  TestServer server;
  Event hold;  // the server's handler answers only when the test ends
  server.on([&](const httplib::Request&, httplib::Response& res) {
    hold.wait_for(60s);
    res.set_content("late", "text/plain");
  });
  DeafPort deaf;
  auto session = net::new_session();
  // 64 MiB is meant to be far more than the socket buffers take, so sending to the deaf port
  // blocks part of the way through.
  const std::size_t big = 64u * 1024 * 1024;
  struct Case {
    const char* what;
    net::Request request;
    bool stop_before;
  };
  net::Request waiting;
  waiting.url = server.url("/slow");
  net::Request mid_body;
  mid_body.method = "PUT";
  mid_body.url = deaf.url("/part");
  mid_body.body_length = static_cast<std::int64_t>(big);
  // The counter lives inside the lambda, so every copy of the request carries its own; the one
  // copied into the table starts from zero.
  mid_body.body_reader = [sent = std::size_t{0}, big](char* buffer, std::size_t max) mutable {
    std::size_t n = std::min(max, big - sent);
    std::fill(buffer, buffer + n, 'b');
    sent += n;
    return n;
  };
  Case cases[] = {
      {"waiting for the reply", waiting, false},
      {"blocked in the middle of its body", mid_body, false},
      {"stopped before it began", waiting, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event stop;
    if (c.stop_before) stop.set();
    // The request holds only a pointer, so the event must outlive it; the join below makes sure of
    // that before stop goes out of scope.
    c.request.stop = &stop;
    // Much longer than the ten seconds allowed below, so a request that ends in time was ended by
    // its stop and not by a time-out.
    c.request.read_timeout = 120;
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    std::thread caller([&] {
      try {
        session->perform(c.request);
      } catch (...) {
        // An exception must not leave a thread's function, as that would end the program. It is
        // kept here and read only after the join, so it needs no lock.
        failure = std::current_exception();
      }
      ended = true;
    });
    if (!c.stop_before) {
      std::this_thread::sleep_for(300ms);  // well into its wait
      // Shows that the request really was waiting, so the end seen later is due to the stop.
      EXPECT_FALSE(ended.load());
      stop.set();
    }
    bool in_time = test::wait_for([&] { return ended.load(); }, 10s);
    if (!in_time) hold.set();  // lets a request that ignored its stop end
    caller.join();
    EXPECT_TRUE(in_time);
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const net::TransportError& e) {
      EXPECT_EQ(e.text(), "the request was stopped");
    }
  }
  // Lets the handlers still waiting in the server answer, so its shutdown is not held up for a
  // minute.
  hold.set();

  // The service client ends the same way, as a network failure.
  ApiClient client(server.url(), std::string("t"), nullptr, session);
  Event stop;
  stop.set();
  RequestOptions options;
  options.stop = &stop;
  try {
    client.get("/api/v1/me", options);
    ADD_FAILURE() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "NETWORK_ERROR");
    EXPECT_EQ(e.status, 0);
  }
}

TEST(NetStreaming, AnErrorAnswerBeforeTheBodyIsThroughCountsOnceItsHeadIsIn) {
  // A server that refuses a streamed body after its head: it answers 403,
  // then resets the connection (unread body bytes make its close a reset)
  // while the answer's own body is still due.
  int port = 0;
  Socket listener(test::loopback_socket(true, port));
  // Takes the socket's handle by value; listener keeps ownership and stays open until after the
  // join at the end.
  std::thread server([fd = listener.get()] {
    SocketHandle c = accept_connection(fd);
    if (c == NO_SOCKET) return;
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head. Body bytes that come in the same read are
    // taken along, and the rest of the 16 MiB stays unread.
    while (head.find("\r\n\r\n") == std::string::npos) {
      long n = receive_some(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Announces 100 body bytes but sends the 7 of <Error>, so the answer is cut short when the
    // connection is reset.
    std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\nETag: \"no\"\r\n\r\n<Error>";
    send_all(c, answer.data(), answer.size());
    std::this_thread::sleep_for(200ms);  // the client reads the head meanwhile
    test::close_with_reset(c);
  });
  auto session = net::new_session();
  net::Request put;
  put.method = "PUT";
  put.url = "http://127.0.0.1:" + std::to_string(port) + "/part";
  const std::size_t size = 16u * 1024 * 1024;
  put.body_length = static_cast<std::int64_t>(size);
  put.body_reader = [sent = std::size_t{0}, size](char* buffer, std::size_t max) mutable {
    std::size_t n = std::min(max, size - sent);
    std::fill(buffer, buffer + n, 'p');
    sent += n;
    return n;
  };
  try {
    net::Response r = session->perform(put);
    EXPECT_EQ(r.status, 403);
    // The status of a refused upload is worth more than the broken transfer, so the response is
    // returned and marked partial instead of being raised as an error.
    EXPECT_TRUE(r.partial);
  } catch (const net::TransportError& e) {
    ADD_FAILURE() << "seen as a transport failure: " << e.what();
  }
  server.join();
}

TEST(NetPool, SequentialCallsReuseOneConnection) {
  TestServer server;
  server.reply(200, R"({"isSuccess":true})");
  ApiClient client(server.url(), std::string("t"));
  for (int i = 0; i < 10; ++i) client.get("/api/v1/me");
  EXPECT_EQ(server.seen().size(), 10u);
  // The ten calls share one source port, which shows that the connection went back to the pool
  // after each reply.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ApiDevService, ServiceCallsShareKeptAliveConnections) {
  test::DevService dev;
  ApiClient client(dev.url(), dev.issue_token({{"email", "ayse@example.com"}}));
  // Reading the count is itself a call to the service and can add a connection, which is why the
  // check at the end allows a few more than one.
  const int before = dev.connection_count();
  for (int i = 0; i < 20; ++i) {
    auto me = client.get("/api/v1/me");
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->at("user").at("email"), "ayse@example.com");
  }
  // The client's one connection plus the hook calls that read the count.
  EXPECT_LE(dev.connection_count() - before, 3);
}

// ---------------------------------------------------------------- threads

TEST(NetConcurrency, ManyThreadsShareOneClientAndItsConnections) {
  TestServer server;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    // Counts the handlers running at this moment, this one included.
    int now = ++in_flight;
    int seen = most_in_flight.load();
    // Raises the recorded maximum without a lock. If another thread changed it first, the failed
    // exchange reloads seen and the test is made again: with now at 5 and seen at 3, a thread that
    // stores 6 meanwhile makes the exchange fail, seen becomes 6 and the loop ends.
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(5ms);  // keeps calls overlapping
    --in_flight;
    // Sent back as the data, so each caller can see which token its own request carried.
    auto auth = req.get_header_value("Authorization");
    res.set_content(Json{{"isSuccess", true}, {"data", auth}}.dump(), "application/json");
  });
  ApiClient client(server.url(), std::string("tok-0"));
  constexpr int THREADS = 16;
  constexpr int CALLS = 6;
  std::atomic<int> ok{0};
  std::atomic<bool> stop_swapping{false};
  // Switches between tok-0, tok-1 and tok-2 without pause while the calls run, so reading the
  // token for a request and replacing it happen at the same time.
  std::thread swapper([&] {
    for (int i = 1; !stop_swapping; ++i) client.set_token("tok-" + std::to_string(i % 3));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < CALLS; ++i) {
        auto data = client.get("/api/v1/me");
        // Any of the three tokens is right, as it is open which one a request catches; a missing
        // or damaged prefix is not counted.
        if (data && data->is_string() && data->get<std::string>().rfind("Bearer tok-", 0) == 0) ++ok;
      }
    });
  }
  // The callers are joined before the swapper is stopped, so tokens keep changing until the last
  // call is done.
  for (auto& t : threads) t.join();
  stop_swapping = true;
  swapper.join();

  // 16 threads with 6 calls each make 96, and every one must succeed.
  EXPECT_EQ(ok, THREADS * CALLS);
  EXPECT_GT(most_in_flight.load(), 1);
  // No thread has more than one call open at a time, so a pool that reuses its connections needs
  // at most one for each thread.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(THREADS));
}

}  // namespace
}  // namespace norv
