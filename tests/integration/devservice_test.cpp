// The development service's own behaviour: envelope, authorisation, lists,
// sign-in hand-off, uploads and every fault rule.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "service/api.hpp"
#include "devservice.hpp"

namespace {

using nlohmann::json;
using norv::test::DevService;

struct Reply;
std::string header(const Reply& r, const std::string& name);

struct Reply {
  int status = 0;  // 0: transport failure
  // Parsed without exceptions: text that is not JSON, such as storage's XML errors or an HTML
  // page, gives a discarded value for which is_object() is false.
  json body;
  std::string text;
  httplib::Headers headers;
};

std::string header(const Reply& r, const std::string& name) {
  // httplib compares header names without regard to case and this takes the first match. A missing
  // header and an empty one both give "".
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

using namespace std::chrono_literals;

// A bare TCP connection to the service, for what httplib's client cannot do:
// stop in the middle of a body, look for a reply before reading it, hang up.
class RawConnection {
 public:
  // `send_buffer`: the socket's send buffer in bytes (0: the system's, which grows).
  explicit RawConnection(const std::string& url, int send_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("no socket");
    // Set before connecting. An explicit size also stops Linux from growing the buffer by itself,
    // which the stall test needs in order to see its sender block.
    if (send_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("no connection");
    // Switched after the blocking connect, so the connection is complete by now. From here on send
    // and recv return at once and the waiting is done by poll with a limit.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawConnection() { hang_up(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes what the socket takes of `bytes` from `offset` within `wait`; gives the count taken.
  std::size_t send_some(const std::string& bytes, std::size_t offset, std::chrono::milliseconds wait) {
    // A timeout, a poll error and a failed send all give 0, so a caller cannot tell a full buffer
    // from a broken connection and needs a time limit of its own. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of SIGPIPE.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void send_all(const std::string& bytes) {
    // Gives up after 20 seconds without reporting it; a test notices from the reply that does not
    // come. Waiting 50 ms at a time keeps the limit checked while the socket takes nothing.
    auto until = std::chrono::steady_clock::now() + 20s;
    for (std::size_t done = 0; done < bytes.size() && std::chrono::steady_clock::now() < until;)
      done += send_some(bytes, done, 50ms);
  }
  // True when reply bytes arrive within `wait`.
  bool reply_waiting(std::chrono::milliseconds wait) {
    // poll also reports readiness when the service has closed the connection, so a false result
    // means that neither a reply nor an end has arrived.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Reads one reply: its head, then a body of its Content-Length. Status 0 when none came.
  Reply read_reply(std::chrono::milliseconds limit = 20s) {
    // Bytes gather in `in` until the head and the announced body are complete. The limit covers
    // the whole reply, not a single wait.
    auto until = std::chrono::steady_clock::now() + limit;
    std::string in;
    Reply out;
    std::size_t head_end = std::string::npos, length = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Once the head's end is found the first test fails, so the head is parsed a single time
      // however many reads the body takes.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::istringstream head(in.substr(0, head_end));
        std::string line, version;
        std::getline(head, line);
        // For "HTTP/1.1 200 OK" this reads the version as a word and then 200 into the status.
        std::istringstream(line) >> version >> out.status;
        while (std::getline(head, line)) {
          // getline splits at the line feed and leaves the carriage return, which would otherwise
          // end up in the header's value.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          auto value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          out.headers.emplace(line.substr(0, colon), value);
        }
        // A reply without Content-Length counts as having an empty body, so a chunked body is not
        // collected here.
        length = std::stoull(header(out, "Content-Length").empty() ? "0" : header(out, "Content-Length"));
      }
      // Tested after the head is parsed and before waiting again, so a reply that came in one read
      // is finished at once. With the blank line at offset 100 and a length of 5, it is complete
      // at 109 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
      if (!reply_waiting(50ms)) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // A reply cut short by a close or by the limit is given as an empty Reply, status 0, even if
    // its status line had been read.
    if (head_end == std::string::npos || in.size() < head_end + 4 + length) return Reply{};
    out.text = in.substr(head_end + 4, length);
    out.body = json::parse(out.text, nullptr, false);
    return out;
  }
  void hang_up() {
    // The descriptor is set to -1 after closing, so a test may hang up early and the destructor
    // then does nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `url` is the relative signed address with its query, used as the request target. No
// Authorization header is written, because storage refuses a PUT that carries one.
std::string put_request(const std::string& url, const std::string& body) {
  return "PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_request(const std::string& path, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}


class DevServiceTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options. Every test gets a new fixture and with it a new
  // service, so rules, records and transfers do not carry over.
  explicit DevServiceTest(norv::test::DevServiceOptions options = {}) : svc(std::move(options)) {
    // httplib's client writes without MSG_NOSIGNAL: the rest of a body that the
    // service refused unread must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }

  DevService svc;
  // Declared after svc because its initializer calls the service. Tests may assign another token,
  // and later calls then use that one.
  std::string token = svc.issue_token();

  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& bearer = "<default>", httplib::Headers headers = {}) {
    // A new client, and so a new connection, per call. ConnectionCountSeesReuseAndNewConnections
    // counts on this.
    httplib::Client cli(svc.url());
    cli.set_read_timeout(10, 0);
    // "<default>" stands for the fixture's token as it is at this moment, while an empty string
    // sends no Authorization header at all.
    std::string t = bearer == "<default>" ? token : bearer;
    if (!t.empty()) headers.emplace("Authorization", "Bearer " + t);
    httplib::Result r{nullptr, httplib::Error::Unknown};
    // Any method other than GET and PUT goes out as POST. A string body of a PUT is sent byte for
    // byte, since dump() would add quotes and escapes; a null body of a POST becomes an empty one.
    if (method == "GET") r = cli.Get(path, headers);
    else if (method == "PUT") r = cli.Put(path, headers, body.is_string() ? body.get<std::string>() : body.dump(), "application/octet-stream");
    else r = cli.Post(path, headers, body.is_null() ? "" : body.dump(), "application/json");
    Reply out;
    // Without a reply the status stays 0, which the drop tests expect from a connection cut in the
    // middle.
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.headers = r->headers;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  json data(const Reply& r) {
    // Records a failure but goes on, because ASSERT cannot be used in a function that returns a
    // value. A reply that is no JSON object then gives null, and the caller's next check fails as
    // well.
    EXPECT_TRUE(r.body.is_object() && r.body.value("isSuccess", false)) << r.status << " " << r.text;
    return r.body.is_object() ? r.body.value("data", json()) : json();
  }

  std::string new_transfer(const std::string& key = "") {
    httplib::Headers h;
    // Without a key the header is left out, not sent empty.
    if (!key.empty()) h.emplace("Idempotency-Key", key);
    return data(call("POST", "/api/v1/workspaces/ws-main/transfers",
                     {{"title", "Deneme"}, {"quickSend", true}, {"retentionExpiresAt", nullptr}}, "<default>", h))
        ["transfer"]["id"];
  }
  Reply open_session(const std::string& tr, const std::string& bytes, const std::string& key,
                     const std::string& fp = "") {
    // An empty `fp` declares the true fingerprint of `bytes`; tests of a mismatch pass another.
    // The key matters: the same one gives back the same session, so a test that wants two sessions
    // in one transfer needs two keys.
    return call("POST", "/api/v1/workspaces/ws-main/transfers/" + tr + "/upload-sessions",
                {{"name", "dosya.bin"}, {"sizeBytes", bytes.size()}, {"lastModified", "2026-01-01T00:00:00.000Z"},
                 {"fingerprint", {{"algorithm", "sha256-head-tail-1mib"}, {"value", fp.empty() ? fingerprint(bytes) : fp}}}},
                "<default>", {{"Idempotency-Key", key}});
  }
  std::string sessions_path(const std::string& s) { return "/api/v1/workspaces/ws-main/upload-sessions/" + s; }
  // Gives the reply's parts as they came. Callers that index the result count on it having the
  // order of the numbers asked for.
  json sign(const std::string& s, const json& parts) {
    return data(call("POST", sessions_path(s) + "/parts/sign", {{"partNumbers", parts}}))["parts"];
  }
  // A PUT without the bearer token, as the engine sends parts.
  Reply put(const std::string& url, const std::string& bytes) { return call("PUT", url, bytes, ""); }
  // Signs (20 parts a call), PUTs and verifies every part; gives the verification reply.
  json send_parts(const std::string& s, const std::string& bytes, std::uint64_t part = 64 * 1024) {
    // Rounds up: 131172 bytes in parts of 65536 give (131172 + 65535) / 65536 = 3. `part` must
    // equal the session's part size, so a fixture with larger parts has to pass its own.
    std::uint64_t count = (bytes.size() + part - 1) / part;
    json done = json::array();
    // A sign call takes at most twenty numbers, so 33 parts are asked for as 1 to 20 and then 21
    // to 33.
    for (std::uint64_t first = 1; first <= count; first += 20) {
      json numbers = json::array();
      for (std::uint64_t n = first; n <= count && n < first + 20; ++n) numbers.push_back(n);
      for (const auto& p : sign(s, numbers)) {
        std::uint64_t n = p["partNumber"];
        // Part numbers start at 1, hence the n - 1. substr stops at the end of the data, which
        // makes the last part as short as it has to be.
        auto chunk = bytes.substr((n - 1) * part, part);
        auto r = put(p["url"], chunk);
        EXPECT_EQ(r.status, 200);
        // The ETag is handed back exactly as storage gave it, quotes included; without them
        // verification would reject the part.
        done.push_back({{"partNumber", n}, {"etag", header(r, "ETag")}, {"sizeBytes", chunk.size()}});
      }
    }
    return data(call("POST", sessions_path(s) + "/parts/complete", {{"parts", done}}));
  }

  static std::string random_bytes(std::size_t n, unsigned seed = 7) {
    // The same seed gives the same bytes in each run, so a failure can be repeated. Another seed
    // gives content of equal length that differs, as the fingerprint tests need.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }
  // SHA-256 over the 8-byte big-endian size, the first MiB and the last MiB.
  static std::string fingerprint(const std::string& bytes) {
    const std::size_t mib = 1024 * 1024;
    std::string input;
    // Most significant byte first: a size of 3 becomes seven zero bytes and then 03.
    for (int i = 7; i >= 0; --i) input += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
    // Up to 1 MiB both samples are the whole content, so it is hashed twice: "abc" makes 8 + 3 + 3
    // = 14 bytes of input. Between 1 and 2 MiB the two samples overlap.
    input += bytes.substr(0, mib);
    input += bytes.substr(bytes.size() > mib ? bytes.size() - mib : 0, mib);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), out, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Two digits a byte, the high half first: 0xb1 becomes "b1".
    for (unsigned i = 0; i < len; ++i) hex += std::string{digits[out[i] >> 4], digits[out[i] & 15]};
    return hex;
  }
};

TEST_F(DevServiceTest, MeAnswersWithTheEnvelopeForAValidToken) {
  auto r = call("GET", "/api/v1/me");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(data(r)["user"]["email"], "deniz@example.com");
}

TEST_F(DevServiceTest, MissingOrUnknownTokenGets401Envelope) {
  // No header at all and an unknown token must look the same to a client, on the account's own
  // address as well as below a workspace.
  for (std::string bearer : {"", "not-a-token"}) {
    for (std::string path : {"/api/v1/me", "/api/v1/workspaces", "/api/v1/workspaces/ws-main/teams"}) {
      auto r = call("GET", path, nullptr, bearer);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body["isSuccess"], false);
      EXPECT_EQ(r.body["message"], "UNAUTHORIZED");
      EXPECT_FALSE(r.body["exceptionMessage"].get<std::string>().empty());
    }
  }
}

TEST_F(DevServiceTest, LogoutRevokesTheToken) {
  // Both calls use the fixture's token, so the second one shows that the service itself has
  // dropped it.
  EXPECT_EQ(call("POST", "/api/v1/auth/logout").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/me").status, 401);
}

TEST_F(DevServiceTest, WorkspacesPageAndSearch) {
  auto first = data(call("GET", "/api/v1/workspaces?page=1&limit=20"));
  auto second = data(call("GET", "/api/v1/workspaces?page=2&limit=20"));
  int count = first["count"];
  EXPECT_GT(count, 20);
  EXPECT_EQ(first["items"].size(), 20u);
  // Expects what is left after the first page, so the seeded list must have between 21 and 40
  // workspaces.
  EXPECT_EQ(second["items"].size(), static_cast<std::size_t>(count - 20));
  EXPECT_NE(first["items"][0]["id"], second["items"][0]["id"]);
  auto found = data(call("GET", "/api/v1/workspaces?page=1&limit=20&q=tasar"));
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["items"][0]["id"], "ws-main");
}

TEST_F(DevServiceTest, TokenLimitedToOneWorkspace) {
  // Replaces the fixture's token, so the calls below are limited to ws-main. A workspace outside
  // the limit answers 404, as one that does not exist would.
  token = svc.issue_token({{"workspaces", {"ws-main"}}});
  auto list = data(call("GET", "/api/v1/workspaces"));
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(call("GET", "/api/v1/workspaces/ws-blocked").status, 404);
}

TEST_F(DevServiceTest, WorkspaceReadinessConditions) {
  // Three seeded workspaces stand for the states a client must tell apart: storage set up, storage
  // required but not set up, and access refused with a reason to show.
  auto main = data(call("GET", "/api/v1/workspaces/ws-main"));
  EXPECT_FALSE(main["workspace"]["defaultStorageConnectionId"].is_null());
  auto blocked = data(call("GET", "/api/v1/workspaces/ws-blocked"));
  EXPECT_TRUE(blocked["workspace"]["defaultStorageConnectionId"].is_null());
  EXPECT_EQ(data(call("GET", "/api/v1/workspaces/ws-blocked/subscription"))["subscription"]["storageMode"], "REQUIRED");
  auto refused = call("GET", "/api/v1/workspaces/ws-refused");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["isSuccess"], false);
  EXPECT_FALSE(refused.body["exceptionMessage"].get<std::string>().empty());
}

TEST_F(DevServiceTest, RequestRecordsCarryHeadersButNoToken) {
  call("GET", "/api/v1/workspaces?page=1&q=x", nullptr, "<default>",
       {{"User-Agent", "Norvane-Desktop/1.0.7 (Windows)"}, {"Idempotency-Key", "desktop-k"}});
  auto records = svc.requests();
  // Exactly one record: issuing the token in the fixture is not counted among the requests.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/api/v1/workspaces");
  EXPECT_EQ(records[0]["status"], 200);
  EXPECT_EQ(records[0]["authorization"], true);
  EXPECT_EQ(records[0]["userAgent"], "Norvane-Desktop/1.0.7 (Windows)");
  EXPECT_EQ(records[0]["idempotencyKey"], "desktop-k");
  EXPECT_EQ(records[0]["params"]["q"], "x");
  // The whole record is searched as text, so the token may not turn up in any field. Its presence
  // is told by the boolean alone.
  EXPECT_EQ(records.dump().find(token), std::string::npos);
}

TEST_F(DevServiceTest, RequestRecordsTellWhetherABodyCameAndItsType) {
  httplib::Client cli(svc.url());
  httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  const std::string logout = "/api/v1/auth/logout";
  // `length` is JSON so that null, no Content-Length at all, stays distinct from 0, a header
  // announcing an empty body. `hasBody` is false for both.
  struct Case { const char* what; std::function<httplib::Result()> send; json length; bool body; const char* type; };
  for (const auto& c : std::vector<Case>{
           {"GET", [&] { return cli.Get("/api/v1/me", bearer); }, nullptr, false, ""},
           {"POST with an empty body and a type", [&] { return cli.Post(logout, bearer, "", "application/json"); }, 0,
            false, "application/json"},
           {"POST with a body", [&] { return cli.Post(logout, bearer, "{}", "application/json"); }, 2, true,
            "application/json"}}) {
    svc.clear_requests();
    // Two of the cases log out and so use up their token; each round issues a new one. The lambdas
    // hold `bearer` by reference and therefore send the new header.
    token = svc.issue_token();
    bearer = {{"Authorization", "Bearer " + token}};
    ASSERT_TRUE(c.send()) << c.what;
    auto records = svc.requests();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0]["contentLength"], c.length) << c.what;
    EXPECT_EQ(records[0]["hasBody"], c.body) << c.what;
    EXPECT_EQ(records[0]["contentType"], c.type) << c.what;
  }
}

}  // namespace

namespace {

TEST_F(DevServiceTest, UploadAssemblesTheFileAndTheLinkDownloadsIt) {
  auto bytes = random_bytes(2 * 64 * 1024 + 100);  // three parts, the last one short
  auto tr = new_transfer();
  auto opened = data(open_session(tr, bytes, "desktop-file-1"));
  std::string s = opened["session"]["id"];
  EXPECT_EQ(opened["session"]["partSizeBytes"], 64 * 1024);
  EXPECT_EQ(opened["session"]["partCount"], 3);
  EXPECT_EQ(opened["session"]["state"], "CREATED");

  // Part 1 is signed here just to look at its address. send_parts() signs it again below, which
  // the service allows.
  auto signed_parts = sign(s, {1});
  std::string url = signed_parts[0]["url"];
  EXPECT_EQ(url.rfind("/storage/", 0), 0u) << "relative address on the service's origin";
  EXPECT_NE(url.find("expires="), std::string::npos);
  EXPECT_NE(url.find("sig="), std::string::npos);
  EXPECT_TRUE(std::regex_match(signed_parts[0]["expiresAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  auto verification = send_parts(s, bytes);
  EXPECT_EQ(verification["verified"], json({1, 2, 3}));
  EXPECT_TRUE(verification["rejected"].empty());
  auto detail = data(call("GET", sessions_path(s)))["session"];
  EXPECT_EQ(detail["verifiedPartNumbers"], json({1, 2, 3}));
  // Verifying the last part does not finish the session; that takes the separate completion call
  // below.
  EXPECT_EQ(detail["state"], "UPLOADING");

  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  EXPECT_EQ(data(call("GET", sessions_path(s)))["session"]["state"], "COMPLETED");
  EXPECT_EQ(svc.file_bytes(s), bytes);

  auto base = "/api/v1/workspaces/ws-main/transfers/" + tr;
  // The order is part of the contract: a link can be made only after the transfer is published,
  // and the same request succeeds once it is.
  EXPECT_EQ(call("POST", base + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}}).body["message"],
            "TRANSFER_NOT_PUBLISHED");
  EXPECT_EQ(call("POST", base + "/publish", {{"notifyRecipients", false}}).status, 200);
  std::string link = data(call("POST", base + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}}))
      ["publicShare"]["url"];
  ASSERT_EQ(link.rfind(svc.url() + "/s/", 0), 0u) << link;
  // A plain client without a token, as whoever opens the link would use. The link is absolute, so
  // the service's own address is cut off to get the path.
  httplib::Client cli(svc.url());
  auto got = cli.Get(link.substr(svc.url().size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);

  auto records = svc.requests();
  EXPECT_EQ(records.dump().find("sig="), std::string::npos) << "signatures never reach the record";
  for (const auto& r : records) {
    // Parts go to storage without the bearer token; the calls to the API around them do carry it.
    if (r["method"] == "PUT") {
      EXPECT_FALSE(r["authorization"].get<bool>());
    }
  }
}

TEST_F(DevServiceTest, ShareExpiryIsAFutureTimeStampOfTheOneForm) {
  auto bytes = random_bytes(100);
  auto tr = new_transfer();
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
  send_parts(s, bytes);
  ASSERT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  auto base = "/api/v1/workspaces/ws-main/transfers/" + tr;
  // Published first, because an unpublished transfer is refused whatever the expiry says, and the
  // 400 cases would then prove nothing about the time stamp.
  ASSERT_EQ(call("POST", base + "/publish", {{"notifyRecipients", false}}).status, 200);
  // 2028 is a leap year and 2029 is not, so 29 February passes once and fails once.
  // "2030-1-01T00:00:00.0000Z" has the same 24 characters as the right form, which a check of the
  // length alone would let through. The 2020 entry is well formed but past, and 1893456000000 is
  // the start of 2030 in milliseconds, refused for being a number.
  struct Case { json expires; int status; };
  for (const auto& c : std::vector<Case>{{"2030-01-01T00:00:00.000Z", 200},
                                         {"2028-02-29T23:59:59.999Z", 200},
                                         {"2030-01-01T00:00:00Z", 400},
                                         {"2030-01-01T00:00:00.000", 400},
                                         {"2030-01-01 00:00:00.000Z", 400},
                                         {"2030-01-01T00:00:00.000+00:00", 400},
                                         {"2030-1-01T00:00:00.0000Z", 400},
                                         {"2030-02-30T00:00:00.000Z", 400},
                                         {"2029-02-29T00:00:00.000Z", 400},
                                         {"2030-13-01T00:00:00.000Z", 400},
                                         {"2030-01-01T24:00:00.000Z", 400},
                                         {"2030-01-01T00:60:00.000Z", 400},
                                         {"2030-01-01T00:00:60.000Z", 400},
                                         {"2020-01-01T00:00:00.000Z", 400},
                                         {1893456000000, 400},
                                         {nullptr, 400}}) {
    auto r = call("POST", base + "/public-share", {{"expiresAt", c.expires}});
    EXPECT_EQ(r.status, c.status) << c.expires;
  }
}

TEST_F(DevServiceTest, IdempotencyKeyGivesTheSameTransferAndSession) {
  auto tr = new_transfer("desktop-a");
  // Asking again with a key returns the first transfer, so a client may repeat a call whose reply
  // it lost.
  EXPECT_EQ(new_transfer("desktop-a"), tr);
  EXPECT_NE(new_transfer("desktop-b"), tr);
  auto bytes = random_bytes(1000);
  std::string first = data(open_session(tr, bytes, "desktop-f1"))["session"]["id"];
  EXPECT_EQ(data(open_session(tr, bytes, "desktop-f1"))["session"]["id"], first);
  EXPECT_NE(data(open_session(tr, bytes, "desktop-f2"))["session"]["id"], first);
}

TEST_F(DevServiceTest, StorageRefusesBadOrExpiredSignatures) {
  auto tr = new_transfer();
  auto bytes = random_bytes(3 * 1000);
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
  std::string good = sign(s, {1})[0]["url"];
  // Keeps the signature and changes only the part number, which shows that the signature covers
  // it.
  auto other_part = std::regex_replace(good, std::regex("/1\\?"), "/2?");
  // Changes the last character to one that surely differs: a 0 becomes 1 and anything else becomes
  // 0.
  auto tampered = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
  // Added after `good` was signed, so just the next sign call gives an address that is already
  // expired.
  svc.add_fault({{"path", "/parts/sign$"}, {"action", "expire"}});
  std::string expired = sign(s, {1})[0]["url"];
  struct Case { const char* what; std::string url; int status; };
  // The good address comes last and still works, so refused attempts do not use it up.
  for (const auto& c : std::vector<Case>{{"tampered signature", tampered, 403},
                                         {"address of another part", other_part, 403},
                                         {"no query", good.substr(0, good.find('?')), 403},
                                         {"expired", expired, 403},
                                         {"good", good, 200}}) {
    EXPECT_EQ(put(c.url, bytes).status, c.status) << c.what;
  }
}

TEST_F(DevServiceTest, VerificationRejectsWrongPartsAndCompletionNeedsAllVerified) {
  auto tr = new_transfer();
  auto bytes = random_bytes(64 * 1024 + 10);
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
  auto urls = sign(s, {1, 2});
  auto etag1 = header(put(urls[0]["url"], bytes.substr(0, 64 * 1024)), "ETag");
  auto etag2 = header(put(urls[1]["url"], bytes.substr(64 * 1024)), "ETag");
  ASSERT_GE(etag1.size(), 2u);
  ASSERT_EQ(etag1.front(), '"');
  ASSERT_EQ(etag1.back(), '"');
  // The ETag counts exactly as storage gave it, quotes included.
  struct Case { const char* what; json part; const char* reason; };
  // A rejected part stays unverified but is not lost: the two calls after this loop find both
  // parts missing and then verify them with the same ETags, without a new upload. Part 2 holds 10
  // bytes, so a size of 5 is the mismatch.
  for (const auto& c : std::vector<Case>{
           {"another ETag", {{"partNumber", 1}, {"etag", "\"0000\""}, {"sizeBytes", 64 * 1024}}, "ETAG_MISMATCH"},
           {"the ETag without its quotes",
            {{"partNumber", 1}, {"etag", etag1.substr(1, etag1.size() - 2)}, {"sizeBytes", 64 * 1024}}, "ETAG_MISMATCH"},
           {"the ETag quoted again", {{"partNumber", 1}, {"etag", "\"" + etag1 + "\""}, {"sizeBytes", 64 * 1024}},
            "ETAG_MISMATCH"},
           {"another size", {{"partNumber", 2}, {"etag", etag2}, {"sizeBytes", 5}}, "SIZE_MISMATCH"}}) {
    auto reply = data(call("POST", sessions_path(s) + "/parts/complete", {{"parts", {c.part}}}));
    EXPECT_TRUE(reply["verified"].empty()) << c.what;
    ASSERT_EQ(reply["rejected"].size(), 1u) << c.what;
    EXPECT_EQ(reply["rejected"][0]["reason"], c.reason) << c.what;
  }

  auto incomplete = call("POST", sessions_path(s) + "/complete");
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(incomplete.body["data"]["missingPartNumbers"], json({1, 2}));

  auto reply = data(call("POST", sessions_path(s) + "/parts/complete",
                         {{"parts", {{{"partNumber", 1}, {"etag", etag1}, {"sizeBytes", 64 * 1024}},
                                     {{"partNumber", 2}, {"etag", etag2}, {"sizeBytes", 10}}}}}));
  EXPECT_EQ(reply["verified"], json({1, 2}));
}

TEST_F(DevServiceTest, CompletionChecksTheDeclaredFingerprint) {
  auto tr = new_transfer();
  auto bytes = random_bytes(5000);
  // Same length, other content. The parts themselves verify, and the difference comes out only
  // when the assembled file is compared at completion, which leaves the session failed.
  auto wrong = fingerprint(random_bytes(5000, 99));
  std::string s = data(open_session(tr, bytes, "k", wrong))["session"]["id"];
  EXPECT_EQ(send_parts(s, bytes)["verified"], json({1}));
  auto r = call("POST", sessions_path(s) + "/complete");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["message"], "INTEGRITY_MISMATCH");
  EXPECT_EQ(data(call("GET", sessions_path(s)))["session"]["state"], "FAILED");
}

// Blanks every 50 ms while a completion's assembly lasts.
class DevServiceKeepAliveTest : public DevServiceTest {
 protected:
  // options() is static because it runs while the base class is still being built, before this
  // object has any members to use.
  DevServiceKeepAliveTest() : DevServiceTest(options()) {}
  static norv::test::DevServiceOptions options() {
    norv::test::DevServiceOptions o;
    o.extra_args = {"--keepalive-ms", "50"};
    return o;
  }
};

// Storage assembles a large file for longer than a client waits for data: the
// completion's reply starts at once and blanks keep the client's wait short
// until the envelope brings the outcome, a failed assembly included.
TEST_F(DevServiceKeepAliveTest, ASlowAssemblyKeepsTheReplyAliveUntilItsOutcome) {
  struct Case {
    bool declared_right;
    const char* state;
  };
  for (const auto& c : {Case{true, "COMPLETED"}, Case{false, "FAILED"}}) {
    SCOPED_TRACE(c.state);
    auto bytes = random_bytes(5000);
    // An empty string lets open_session() declare the true fingerprint; the second case declares
    // that of other bytes, so its assembly must fail.
    auto declared = c.declared_right ? std::string() : fingerprint(random_bytes(5000, 99));
    std::string s = data(open_session(new_transfer(), bytes, std::string("k-") + c.state, declared))["session"]["id"];
    ASSERT_EQ(send_parts(s, bytes)["verified"], json({1}));
    // The assembly takes 2500 ms and the client below waits at most 0.5 s for data. Without the
    // blanks every 50 ms it would time out long before the outcome.
    svc.add_fault({{"method", "POST"}, {"path", "/complete$"}, {"action", "slow_assembly"}, {"delayMs", 2500}});

    // Uses the application's own client, because it is the one that must read past the blanks to
    // the envelope.
    norv::ApiClient client(svc.url(), token);
    norv::RequestOptions brief_wait;
    brief_wait.timeout = 0.5;  // each wait for data, far shorter than the assembly
    try {
      auto reply = client.post(sessions_path(s) + "/complete", brief_wait);
      EXPECT_TRUE(c.declared_right) << "a wrong file completed";
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["session"]["state"], "COMPLETED");
      EXPECT_EQ(svc.file_bytes(s), bytes);
    } catch (const norv::ApiError& e) {
      // The failure arrives in the envelope with status 200: the status line had gone out with the
      // first blank, before the assembly had an outcome. A client cannot judge such a reply by its
      // status.
      EXPECT_FALSE(c.declared_right) << e.code;
      EXPECT_EQ(e.code, "INTEGRITY_MISMATCH");
      EXPECT_EQ(e.status, 200) << "the reply had started before the outcome was known";
    }
    EXPECT_EQ(data(call("GET", sessions_path(s)))["session"]["state"], c.state);
    auto records = svc.requests();
    // Searched from the end to get the latest record for this session's completion. The GET just
    // above has another path and does not match.
    auto completion = std::find_if(records.rbegin(), records.rend(), [&](const json& r) {
      return r["path"] == sessions_path(s) + "/complete";
    });
    ASSERT_NE(completion, records.rend());
    EXPECT_EQ((*completion)["fault"], "slow_assembly");
  }
}

TEST_F(DevServiceTest, FingerprintCoversHeadAndTailOfLargerFiles) {
  // Over 2 MiB: the middle is outside both samples, head and tail are not.
  auto bytes = random_bytes(2 * 1024 * 1024 + 300);
  auto tr = new_transfer();
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
  // 2 MiB and 300 bytes make 33 parts, so send_parts() needs two sign calls here. The 300 bytes
  // between the samples are covered only by the SHA-256 of the whole file compared at the end.
  EXPECT_TRUE(send_parts(s, bytes)["rejected"].empty());
  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  EXPECT_EQ(svc.file_sha256(s), svc.session(s)["sha256"]);
}

TEST_F(DevServiceTest, SessionRequestsAreValidated) {
  auto tr = new_transfer();
  auto bad = [&](json body) {
    return call("POST", "/api/v1/workspaces/ws-main/transfers/" + tr + "/upload-sessions", body).status;
  };
  json good{{"name", "a"}, {"sizeBytes", 3},
            {"fingerprint", {{"algorithm", "sha256-head-tail-1mib"}, {"value", fingerprint("abc")}}}};
  // A fixed value for the fixture's own helper. If its layout changed, this line would fail by
  // itself instead of the service seeming to refuse good files.
  EXPECT_EQ(fingerprint("abc"), "b114612d4dfd9155cd0ae89378476c09993c3600110f35b265dcbdc9074335dc");
  // One field at a time is spoiled in a body that is otherwise good, and the good one is then
  // accepted, so each refusal comes from the changed field. The size as the string "3" is refused
  // too: the type counts.
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{
           {"name", ""}, {"sizeBytes", 0}, {"sizeBytes", "3"}, {"fingerprint", {{"algorithm", "md5"}, {"value", "x"}}}}) {
    json body = good;
    body[key] = value;
    EXPECT_EQ(bad(body), 400) << key << "=" << value;
  }
  EXPECT_EQ(bad(good), 201);
  EXPECT_EQ(call("POST", "/api/v1/workspaces/ws-main/transfers/tr-missing/upload-sessions", good).status, 404);

  // A name has at most 255 characters, counted as code points, not bytes.
  auto times = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // "ğ" takes 2 bytes in UTF-8 and "📁" takes 4, so 255 of them make 510 and 1020 bytes and must
  // pass. The folder sign also takes two UTF-16 units, so counting those would refuse it wrongly.
  // One more character of any width fails.
  for (auto [name, status] : std::vector<std::pair<std::string, int>>{
           {times("a", 255), 201}, {times("ğ", 255), 201}, {times("📁", 255), 201},
           {times("a", 256), 400}, {times("ğ", 256), 400}, {times("📁", 255) + "a", 400}}) {
    json body = good;
    body["name"] = name;
    auto r = call("POST", "/api/v1/workspaces/ws-main/transfers/" + tr + "/upload-sessions", body);
    EXPECT_EQ(r.status, status) << name.size() << " bytes";
    if (status == 400) {
      EXPECT_EQ(r.body["message"], "INVALID_UPLOAD");
    }
  }
}

TEST_F(DevServiceTest, SignCallsTakeAtMostTwentyParts) {
  auto bytes = random_bytes(21 * 64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  json twenty = json::array(), twenty_one = json::array();
  // Puts 1 to 20 in the first list and 21 in the second; the insert then makes the second 1 to 21.
  // The file really has 21 parts, so the refusal is about the number asked for at once.
  for (int n = 1; n <= 21; ++n) (n <= 20 ? twenty : twenty_one).push_back(n);
  twenty_one.insert(twenty_one.begin(), twenty.begin(), twenty.end());
  EXPECT_EQ(sign(s, twenty).size(), 20u);
  auto refused = call("POST", sessions_path(s) + "/parts/sign", {{"partNumbers", twenty_one}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["isSuccess"], false);
  EXPECT_EQ(refused.body["message"], "TOO_MANY_PARTS");
}

TEST_F(DevServiceTest, StorageTakesOnlyABodyOfThePartsLengthAndNoBearer) {
  auto bytes = random_bytes(64 * 1024 + 10);  // two parts, the last one of 10 bytes
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  auto urls = sign(s, {1, 2});
  std::string first = urls[0]["url"], last = urls[1]["url"];
  // Refusals come from the head alone, so those requests send no body.
  struct Case { const char* what; std::string url, headers, body; int status; const char* code; json length; };
  // The wrong lengths are off by a single byte: 65535 for a full part and 11 for the last one of
  // 10. `length` is null for the chunked body, which announces none.
  for (const auto& c : std::vector<Case>{
           {"a bearer token", first, "Authorization: Bearer " + token + "\r\nContent-Length: 65536\r\n", "", 403,
            "UnexpectedAuthorization", 64 * 1024},
           {"a chunked body", first, "Transfer-Encoding: chunked\r\n", "", 411, "MissingContentLength", nullptr},
           {"a short part", first, "Content-Length: 65535\r\n", "", 400, "InvalidPartSize", 64 * 1024 - 1},
           {"a last part too long", last, "Content-Length: 11\r\n", "", 400, "InvalidPartSize", 11},
           {"the last part", last, "Content-Length: 10\r\n", bytes.substr(64 * 1024), 200, "", 10},
           {"a whole part", first, "Content-Length: 65536\r\n", bytes.substr(0, 64 * 1024), 200, "", 64 * 1024}}) {
    SCOPED_TRACE(c.what);
    // Drops the records of the sign call and of the case before, so exactly one is left to look
    // at.
    svc.clear_requests();
    RawConnection conn(svc.url());
    conn.send_all("PUT " + c.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body);
    auto r = conn.read_reply();
    EXPECT_EQ(r.status, c.status);
    // An empty code marks the cases that succeed, where there is no error text to compare.
    if (*c.code) {
      EXPECT_EQ(r.text, std::string("<Error><Code>") + c.code + "</Code></Error>");
    }
    auto records = svc.requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["contentLength"], c.length);
    // True for the refused requests as well, although they sent no body: the record goes by what
    // the head announced.
    EXPECT_EQ(records[0]["hasBody"], true);
  }
  EXPECT_EQ(svc.session(s)["storedParts"].size(), 2u);
}

}  // namespace

namespace {

// ---- fault rules: each action fires as described, by rule and count ----

TEST_F(DevServiceTest, StatusRuleFiresCountTimesAfterSkip) {
  // Of four calls the first is skipped, the next two get 503 and the last finds the rule used up.
  // `fired` counts the two that were changed, not the skipped one.
  svc.add_fault({{"method", "GET"}, {"path", "^/api/v1/me$"}, {"action", "status"}, {"status", 503},
                 {"skip", 1}, {"count", 2}});
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(call("GET", "/api/v1/me").status);
  EXPECT_EQ(seen, (std::vector<int>{200, 503, 503, 200}));
  EXPECT_EQ(call("GET", "/api/v1/workspaces").status, 200) << "other paths are untouched";
  EXPECT_EQ(svc.faults()[0]["fired"], 2);
  EXPECT_EQ(svc.requests()[1]["fault"], "status");
}

TEST_F(DevServiceTest, StatusRuleAnswersWithTheGivenBody) {
  // An object is sent as JSON, here a success envelope under status 500, while a string goes out
  // as it is, without quotes, as a gateway's error page would.
  svc.add_fault({{"path", "/workspaces$"}, {"action", "status"}, {"status", 500},
                 {"body", {{"isSuccess", true}, {"data", {{"items", json::array()}, {"count", 0}}}}}});
  svc.add_fault({{"path", "/me$"}, {"action", "status"}, {"status", 502}, {"body", "<html>gateway</html>"}});
  auto list = call("GET", "/api/v1/workspaces");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body["isSuccess"], true);
  auto me = call("GET", "/api/v1/me");
  EXPECT_EQ(me.status, 502);
  EXPECT_EQ(me.text, "<html>gateway</html>");
}

TEST_F(DevServiceTest, UnauthorizedRuleRefusesOnlyTheChosenCall) {
  // With a count of -1 the rule does not run out, so both calls are refused. The token is not
  // revoked, which the call on another path shows.
  svc.add_fault({{"path", "/teams$"}, {"action", "unauthorized"}, {"count", -1}});
  for (int i = 0; i < 2; ++i) {
    auto r = call("GET", "/api/v1/workspaces/ws-main/teams");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"], "UNAUTHORIZED");
  }
  EXPECT_EQ(call("GET", "/api/v1/me").status, 200) << "the token itself stays valid";
}

TEST_F(DevServiceTest, DropRuleCutsTheReplyInTheMiddleOfItsBody) {
  svc.add_fault({{"path", "^/api/v1/me$"}, {"action", "drop"}});
  // The fixture gives status 0 for a reply that breaks off. Without a count the rule fires once,
  // and the same call then succeeds.
  EXPECT_EQ(call("GET", "/api/v1/me").status, 0) << "the client sees a broken reply";
  EXPECT_EQ(call("GET", "/api/v1/me").status, 200);
}

TEST_F(DevServiceTest, DropAfterRuleActsThenLosesTheReply) {
  svc.add_fault({{"method", "POST"}, {"path", "/transfers$"}, {"action", "drop_after"}});
  httplib::Headers key{{"Idempotency-Key", "desktop-lost"}};
  // The client sees a failure although the transfer was made. Repeating the call with the same key
  // must answer with that transfer and leave the count at one, which is what makes a blind retry
  // possible.
  auto lost = call("POST", "/api/v1/workspaces/ws-main/transfers", {{"title", "x"}}, "<default>", key);
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(svc.hook("GET", "/_dev/transfers").size(), 1u) << "the service made the transfer";
  auto again = call("POST", "/api/v1/workspaces/ws-main/transfers", {{"title", "x"}}, "<default>", key);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(svc.hook("GET", "/_dev/transfers").size(), 1u) << "same key, same transfer";
}

TEST_F(DevServiceTest, DelayRulesSlowTheReplyButAnswerIt) {
  constexpr auto DELAY = std::chrono::milliseconds(300);
  // Seen from the client the two actions look alike here, a reply that comes late. Where they hold
  // the request is told apart by DelayReplyRuleActsAtOnceAndHoldsOnlyTheReply.
  for (const char* action : {"delay", "delay_reply"}) {
    SCOPED_TRACE(action);
    svc.clear_faults();
    svc.clear_requests();
    svc.add_fault({{"path", "^/api/v1/me$"}, {"action", action}, {"delayMs", DELAY.count()}});
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", "/api/v1/me").status, 200);
    // Only a lower bound: a busy machine makes the reply later, never sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, DELAY) << "the reply came before the delay was over";
    auto record = svc.requests()[0];
    EXPECT_EQ(record["fault"], action);
    EXPECT_GE(record["heldMs"].get<int>(), DELAY.count());
    EXPECT_EQ(record["clientLeft"], false);
    EXPECT_EQ(svc.faults()[0]["fired"], 1);
  }
}

TEST_F(DevServiceTest, RejectAndNoEtagRulesAimAtOnePart) {
  auto bytes = random_bytes(3 * 64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  // One rule strikes at verification and the other at the upload, each for its own part, so a
  // single upload meets both kinds of failure.
  svc.add_fault({{"path", "/parts/complete$"}, {"action", "reject"}, {"part", 2}});
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "no_etag"}, {"part", 3}});
  auto urls = sign(s, {1, 2, 3});
  json done = json::array();
  for (int n = 1; n <= 3; ++n) {
    auto r = put(urls[n - 1]["url"], bytes.substr((n - 1) * 64 * 1024, 64 * 1024));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "ETag").empty(), n == 3) << "part " << n;
    // Part 3 is left out since it came back without an ETag and there is nothing to verify it
    // with.
    if (n < 3) done.push_back({{"partNumber", n}, {"etag", header(r, "ETag")}, {"sizeBytes", 64 * 1024}});
  }
  auto reply = data(call("POST", sessions_path(s) + "/parts/complete", {{"parts", done}}));
  EXPECT_EQ(reply["verified"], json({1}));
  ASSERT_EQ(reply["rejected"].size(), 1u);
  EXPECT_EQ(reply["rejected"][0]["partNumber"], 2);
  // The rule fired once: part 2 sent again verifies, and part 3 now gets its ETag.
  auto again = put(sign(s, {2})[0]["url"], bytes.substr(64 * 1024, 64 * 1024));
  auto third = put(sign(s, {3})[0]["url"], bytes.substr(2 * 64 * 1024));
  EXPECT_FALSE(header(third, "ETag").empty());
  reply = data(call("POST", sessions_path(s) + "/parts/complete",
                    {{"parts", {{{"partNumber", 2}, {"etag", header(again, "ETag")}, {"sizeBytes", 64 * 1024}},
                                {{"partNumber", 3}, {"etag", header(third, "ETag")}, {"sizeBytes", 64 * 1024}}}}}));
  EXPECT_EQ(reply["verified"], json({2, 3}));
  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
}

TEST_F(DevServiceTest, SignEtagRuleGivesTheOnlyEtagThatVerifies) {
  auto bytes = random_bytes(3 * 64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  auto chunk = [&](int n) { return bytes.substr((n - 1) * 64 * 1024, 64 * 1024); };
  auto verify = [&](int n, const std::string& etag) {
    return data(call("POST", sessions_path(s) + "/parts/complete",
                     {{"parts", {{{"partNumber", n}, {"etag", etag}, {"sizeBytes", 64 * 1024}}}}}));
  };
  // A rule aimed at a part that a sign call does not ask for waits for one that does.
  svc.add_fault({{"path", "/parts/sign$"}, {"action", "sign_etag"}, {"part", 2}});
  // Part 1 is not the rule's target, so this call neither gets an ETag nor uses the rule up.
  EXPECT_TRUE(sign(s, {1})[0]["etag"].is_null());
  auto parts = sign(s, {1, 2, 3});
  EXPECT_EQ(svc.faults()[0]["fired"], 1);
  EXPECT_EQ(svc.requests().back()["fault"], "sign_etag");
  EXPECT_TRUE(parts[0]["etag"].is_null());
  EXPECT_TRUE(parts[2]["etag"].is_null());
  ASSERT_TRUE(parts[1]["etag"].is_string());
  std::string given = parts[1]["etag"];

  for (int n = 1; n <= 3; ++n) {
    auto r = put(parts[n - 1]["url"], chunk(n));
    ASSERT_EQ(r.status, 200) << n;
    auto header_etag = header(r, "ETag");
    // Parts 1 and 3 were signed without an ETag and verify with storage's own. For part 2 only the
    // value given at signing counts, again with its quotes; the two refused tries before it do no
    // harm.
    if (n != 2) {
      EXPECT_EQ(verify(n, header_etag)["verified"], json({n}));
      continue;
    }
    EXPECT_NE(header_etag, given) << "storage's own ETag is not the one given at signing";
    EXPECT_EQ(verify(2, header_etag)["rejected"][0]["reason"], "ETAG_MISMATCH");
    EXPECT_EQ(verify(2, given.substr(1, given.size() - 2))["rejected"][0]["reason"], "ETAG_MISMATCH");
    EXPECT_EQ(verify(2, given)["verified"], json({2}));
  }
  // The rule fired once: the part signed again is stored under storage's ETag.
  auto again = sign(s, {2});
  EXPECT_TRUE(again[0]["etag"].is_null());
  auto r = put(again[0]["url"], chunk(2));
  EXPECT_EQ(verify(2, header(r, "ETag"))["verified"], json({2}));
  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  EXPECT_EQ(svc.file_bytes(s), bytes);
}

TEST_F(DevServiceTest, ProbabilityRulesRepeatWithTheSameSeed) {
  // Twenty-four calls are written as a string, x for a failure and a dot for success, so two runs
  // can be compared at a glance. The rule fails about half of them.
  auto pattern = [](DevService& service) {
    auto t = service.issue_token();
    service.add_fault({{"path", "/me$"}, {"action", "status"}, {"status", 500}, {"count", -1}, {"probability", 0.5}});
    httplib::Client cli(service.url());
    std::string seen;
    for (int i = 0; i < 24; ++i) seen += cli.Get("/api/v1/me", {{"Authorization", "Bearer " + t}})->status == 500 ? 'x' : '.';
    return seen;
  };
  // A second, fresh service gets the same rule and the same calls. The two checks on `first` make
  // sure the rule struck sometimes and not always, as equal strings alone would not show it.
  DevService other;
  auto first = pattern(svc), second = pattern(other);
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find('x'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(DevServiceTest, BadRulesAreRefusedAndClearingStopsRules) {
  // Bad rules are refused when they are added: an action nobody knows, and a path that is not a
  // valid regular expression. A typo thus fails the test at once instead of leaving a rule that
  // matches nothing.
  EXPECT_THROW(svc.add_fault({{"path", "/me"}, {"action", "explode"}}), std::runtime_error);
  EXPECT_THROW(svc.add_fault({{"path", "(["}, {"action", "status"}}), std::runtime_error);
  // A status rule without a status answers 500.
  svc.add_fault({{"path", "/me$"}, {"action", "status"}, {"count", -1}});
  EXPECT_EQ(call("GET", "/api/v1/me").status, 500);
  svc.clear_faults();
  EXPECT_EQ(call("GET", "/api/v1/me").status, 200);
}

// ---- connect page ----

TEST_F(DevServiceTest, ConnectPagePostsStateAndTokenToTheLoopbackCallback) {
  // The state decodes to abc"><script>, which would break out of an attribute if it were written
  // unescaped. The page is asked for without a token, since a user who is signing in has none yet.
  auto page = call("GET", "/desktop/connect?port=45678&state=abc%22%3E%3Cscript%3E", nullptr, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("action=\"http://127.0.0.1:45678/callback\""), std::string::npos);
  EXPECT_NE(page.text.find("method=\"post\""), std::string::npos);
  EXPECT_NE(page.text.find("name=\"token\""), std::string::npos);
  EXPECT_EQ(page.text.find("<script>"), std::string::npos) << "the state is escaped";
  EXPECT_NE(page.text.find("abc&quot;&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  // A port must be a number from the valid range and the state must be there; 0, 70000 and x fail
  // on the first, and the last two leave out one of the parameters.
  for (std::string bad : {"port=0&state=s", "port=70000&state=s", "port=x&state=s", "port=4000", "state=s"})
    EXPECT_EQ(call("GET", "/desktop/connect?" + bad, nullptr, "").status, 400) << bad;
}

TEST_F(DevServiceTest, ApprovalPostsTheFormWithAWorkingToken) {
  // Plays the application's callback listener. The port is bound before the thread starts, so it
  // is known when the connect page is asked for.
  httplib::Server listener;
  std::mutex mu;
  std::string got_state, got_token, got_type;
  listener.Post("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got_state = req.get_param_value("state");
    got_token = req.get_param_value("token");
    got_type = req.get_header_value("Content-Type");
    res.set_content("ok", "text/html");
  });
  int port = listener.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { listener.listen_after_bind(); });
  auto page = call("GET", "/desktop/connect?port=" + std::to_string(port) + "&state=st-1&approve=1", nullptr, "");
  // The second approval comes through the service's hook and overwrites what the first one posted,
  // so the values checked below belong to st-2. The first is judged by the 200 in its page.
  auto hooked = svc.approve(port, "st-2");
  listener.stop();
  loop.join();
  EXPECT_NE(page.text.find("200"), std::string::npos);
  EXPECT_EQ(hooked["status"], 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(got_state, "st-2");
  EXPECT_EQ(got_type, "application/x-www-form-urlencoded");
  EXPECT_TRUE(std::regex_match(got_token, std::regex("[A-Za-z0-9_-]{1,200}")));
  // The token that came with the form is tried on a real call, so it must be issued by the service
  // and not just have the right characters.
  EXPECT_EQ(call("GET", "/api/v1/me", nullptr, got_token).status, 200);
}

// ---- picker lists and recipients ----

TEST_F(DevServiceTest, PickerListsPageSearchAndCoverTheirVariants) {
  const std::string ws = "/api/v1/workspaces/ws-main";
  auto teams = data(call("GET", ws + "/teams?page=1&limit=20&status=ACTIVE"));
  EXPECT_GT(teams["count"].get<int>(), 20);
  EXPECT_EQ(teams["items"].size(), 20u);
  auto rest = data(call("GET", ws + "/teams?page=2&limit=20&status=ACTIVE"));
  bool empty_team = false;
  // The team without members must be on the second page, so a client meets it only after loading
  // more.
  for (const auto& t : rest["items"]) empty_team |= t["memberCount"] == 0;
  EXPECT_TRUE(empty_team) << "one team has no members";
  EXPECT_EQ(data(call("GET", ws + "/teams?q=PAZAR"))["count"], 1);

  auto members = data(call("GET", ws + "/members?page=1&limit=20&q=uye1%40"));
  ASSERT_GT(members["count"].get<int>(), 0);
  for (const auto& m : members["items"]) EXPECT_EQ(m["email"].get<std::string>().rfind("uye1", 0), 0u);

  auto contacts = data(call("GET", ws + "/contacts/recent?page=1&limit=20&registered=ALL"))["items"];
  // Contacts come with and without a name and with and without a user, four combinations in all.
  // The seeded list must have at least one of each within its first page, for the tests that show
  // them.
  int named_user = 0, named_email = 0, bare_email = 0, bare_user = 0;
  for (const auto& c : contacts) {
    bool name = c["name"].is_string(), user = c["userId"].is_string();
    named_user += name && user;
    named_email += name && !user;
    bare_email += !name && !user;
    bare_user += !name && user;
  }
  EXPECT_TRUE(named_user && named_email && bare_email && bare_user);
}

TEST_F(DevServiceTest, PickerListFiltersAndWhomRecipientsMayName) {
  const std::string ws = "/api/v1/workspaces/ws-main";
  struct Case {
    std::string query;
    int count;
  };
  // The totals fit together: 25 active teams and 1 archived make 26, and 14 unregistered contacts
  // of 26 leave 12 registered. Leaving out `registered` means the same as ALL. The escaped search
  // word is "müşteri" in UTF-8.
  for (const auto& c : std::vector<Case>{{"/teams?status=ACTIVE", 25},
                                         {"/teams", 26},  // without the filter the archived team comes too
                                         {"/teams?status=ARCHIVED", 1},
                                         {"/members?status=ACTIVE", 24},
                                         {"/members?status=ALL", 26},
                                         {"/contacts/recent?registered=ALL", 26},
                                         {"/contacts/recent", 26},
                                         {"/contacts/recent?registered=UNREGISTERED", 14},
                                         {"/contacts/recent?registered=REGISTERED&q=m%C3%BC%C5%9Fteri", 3}}) {
    EXPECT_EQ(data(call("GET", ws + c.query))["count"], c.count) << c.query;
  }
  EXPECT_EQ(call("GET", ws + "/contacts/recent?registered=YES").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/workspaces/ws-nowhere/teams").status, 404);
  EXPECT_EQ(call("GET", ws + "/members", nullptr, "").status, 401);

  auto path = ws + "/transfers/" + new_transfer() + "/recipients";
  // Both ids are refused with 400, while team-25 right below is accepted: whom a transfer may name
  // is checked one recipient at a time.
  for (const auto& refused : {json{{"type", "USER"}, {"userId", "user-25"}}, json{{"type", "TEAM"}, {"teamId", "team-26"}}}) {
    EXPECT_EQ(call("POST", path, {{"recipients", {refused}}}).status, 400) << refused.dump();
  }
  EXPECT_EQ(call("POST", path, {{"recipients", {{{"type", "TEAM"}, {"teamId", "team-25"}}}}}).status, 200);
}

TEST_F(DevServiceTest, RecipientsAreRecordedWithinTheLimit) {
  auto tr = new_transfer();
  auto path = "/api/v1/workspaces/ws-main/transfers/" + tr + "/recipients";
  json ok{{"recipients", {{{"type", "EMAIL"}, {"email", "a@b.co"}, {"name", "A"}},
                          {{"type", "USER"}, {"userId", "user-3"}},
                          {{"type", "TEAM"}, {"teamId", "team-1"}}}},
          {"passwordMode", "NONE"}, {"sendEmail", true}};
  EXPECT_EQ(call("POST", path, ok).status, 200);
  // Stored exactly as sent, in the same order and with the same fields.
  EXPECT_EQ(svc.transfer(tr)["recipients"], ok["recipients"]);
  struct Case { const char* what; json recipients; int status; };
  // The limit answers 422, unlike the malformed or unknown recipients, which get 400. The check
  // after the loop shows that a refused call leaves the three stored recipients as they were.
  for (const auto& c : std::vector<Case>{
           {"over 100", {{{"type", "TEAM"}, {"teamId", "team-24"}}}, 422},
           {"unknown team", {{{"type", "TEAM"}, {"teamId", "team-x"}}}, 400},
           {"unknown kind", {{{"type", "FAX"}}}, 400},
           {"empty", json::array(), 400}}) {
    EXPECT_EQ(call("POST", path, {{"recipients", c.recipients}}).status, c.status) << c.what;
  }
  EXPECT_EQ(svc.transfer(tr)["recipients"].size(), 3u);
}

// ---- connections, releases, HTTPS ----

TEST_F(DevServiceTest, ConnectionCountSeesReuseAndNewConnections) {
  // Compared as a difference, because issuing the fixture's token may already have opened
  // connections.
  int before = svc.connection_count();
  {
    httplib::Client cli(svc.url());
    cli.set_keep_alive(true);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(cli.Get("/")->status, 200);
  }
  EXPECT_EQ(svc.connection_count(), before + 1);
  for (int i = 0; i < 3; ++i) call("GET", "/");
  // Five requests over one kept connection counted once; three calls through the fixture, each
  // with a client of its own, add three, which makes four.
  EXPECT_EQ(svc.connection_count(), before + 4);
}

TEST(DevServiceFiles, ServesTheReleasesFolder) {
  // The folder is declared before the service, so it is still there when the service is destroyed.
  norv::test::TempDir releases;
  releases.write("manifest.json", R"({"version":"1.0.8"})");
  norv::test::DevServiceOptions options;
  options.releases = releases.path();
  DevService svc(options);
  httplib::Client cli(svc.url());
  auto r = cli.Get("/desktop-apps/manifest.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"1.0.8"})");
  EXPECT_EQ(cli.Get("/desktop-apps/missing.exe")->status, 404);
}

TEST(DevServiceTls, ServesHttpsWithACertificateMadeNow) {
  norv::test::TempDir dir;
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  // A client checking an IP address looks for it among the certificate's alternative names, so the
  // name in the subject would not be enough.
  dir.write("san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + p("ca.key") + " -out " + p("ca.pem") +
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p("key.pem") + " -out " + p("req.csr") +
      " && openssl x509 -req -in " + p("req.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
      " -CAcreateserial -days 2 -extfile " + p("san.cnf") + " -out " + p("cert.pem") + " 2>/dev/null >/dev/null";
  // The steps are joined with &&, so 0 means that the CA, the request and the signed certificate
  // were all made. The openssl program must be installed.
  ASSERT_EQ(std::system((cmd + " 2>/dev/null >/dev/null").c_str()), 0);
  norv::test::DevServiceOptions options;
  options.tls_cert = p("cert.pem");
  options.tls_key = p("key.pem");
  DevService svc(options);
  ASSERT_EQ(svc.url().rfind("https://127.0.0.1:", 0), 0u);
  auto token = svc.issue_token();
  httplib::Client cli(svc.url());
  cli.set_ca_cert_path(p("ca.pem").c_str());
  cli.enable_server_certificate_verification(true);
  auto r = cli.Get("/api/v1/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  httplib::Client untrusting(svc.url());
  untrusting.enable_server_certificate_verification(true);
  // This file holds no certificate, so the client has no CA that could vouch for the service, and
  // the handshake must fail.
  untrusting.set_ca_cert_path(p("san.cnf").c_str());
  EXPECT_FALSE(untrusting.Get("/api/v1/me")) << "a client without the test CA refuses";

  // A held reply over TLS also ends when the client gives up.
  svc.add_fault({{"path", "^/api/v1/me$"}, {"action", "delay_reply"}, {"delayMs", 60000}});
  // The wait is in microseconds here, 0.3 s against a hold of 60 s, so the client gives up first.
  // stop() then closes the connection, which is how the service learns that the client has left.
  cli.set_read_timeout(0, 300000);
  EXPECT_FALSE(cli.Get("/api/v1/me", {{"Authorization", "Bearer " + token}}));
  cli.stop();
  EXPECT_TRUE(norv::test::wait_for([&] {
    auto records = svc.requests();
    return !records.empty() && records.back()["fault"] == "delay_reply" && records.back()["clientLeft"] == true;
  }));
}

}  // namespace

namespace {

TEST_F(DevServiceTest, KeptAliveConnectionStaysUsableAfterAFaultOnARequestWithABody) {
  auto bytes = random_bytes(64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  std::string url = sign(s, {1})[0]["url"];
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "status"}, {"status", 500}});
  httplib::Client cli(svc.url());
  cli.set_keep_alive(true);
  auto failed = cli.Put(url, bytes, "application/octet-stream");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // This refusal also happens with the body possibly unread. Bytes left on the connection would be
  // taken for the start of the next request, so the third PUT succeeds only if they were dealt
  // with.
  auto bad_sig = cli.Put(url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0"), bytes,
                         "application/octet-stream");
  ASSERT_TRUE(bad_sig);
  EXPECT_EQ(bad_sig->status, 403);
  auto next = cli.Put(url, bytes, "application/octet-stream");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << "no stray reply to the unread body";
  // The unread bodies are never recorded as requests of their own.
  json records;
  ASSERT_NO_THROW(records = svc.requests());
  std::size_t puts = 0;
  for (const auto& r : records) {
    // The replacing error handler lets the message be built even if a record holds bytes that are
    // not valid UTF-8, where dump() would otherwise throw.
    EXPECT_TRUE(r["method"] == "PUT" || r["method"] == "POST") << r.dump(-1, ' ', false, json::error_handler_t::replace);
    puts += r["method"] == "PUT";
  }
  // The refused by rule, the refused by signature and the stored one. A body read as a request
  // would add a record with some other method.
  EXPECT_EQ(puts, 3u);
}

class DevServiceConcurrency : public DevServiceTest {};

TEST_F(DevServiceConcurrency, ParallelPartsAndVerificationsAssembleTheFile) {
  const std::size_t part = 64 * 1024, count = 24;
  // Seventeen bytes short of 24 full parts, so the last part has its own size and a mix-up of
  // sizes between threads would show.
  auto bytes = random_bytes(part * count - 17);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  std::mutex mu;
  json done = json::array();
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      httplib::Client cli(svc.url());
      cli.set_keep_alive(true);
      // The workers share out the parts in steps of four: the first takes 1, 5 up to 21 and the
      // fourth 4, 8 up to 24. No part is sent twice, and neighbours are uploaded at the same time.
      for (std::size_t n = w + 1; n <= count; n += 4) {
        auto signed_part = cli.Post(sessions_path(s) + "/parts/sign", {{"Authorization", "Bearer " + token}},
                                    json{{"partNumbers", {n}}}.dump(), "application/json");
        auto url = json::parse(signed_part->body)["data"]["parts"][0]["url"].get<std::string>();
        auto chunk = bytes.substr((n - 1) * part, part);
        auto r = cli.Put(url, chunk, "application/octet-stream");
        // A PUT without a reply gives an empty ETag. Verification then rejects that part, and the
        // counts after the join tell.
        json entry{{"partNumber", n}, {"etag", r ? r->get_header_value("ETag") : ""}, {"sizeBytes", chunk.size()}};
        auto verified = cli.Post(sessions_path(s) + "/parts/complete", {{"Authorization", "Bearer " + token}},
                                 json{{"parts", {entry}}}.dump(), "application/json");
        // `done` is the only thing the workers write in common; the bytes, the token and the
        // session id are just read.
        std::lock_guard lock(mu);
        done.push_back(json::parse(verified->body)["data"]["verified"]);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(done.size(), count);
  // `done` counts the replies, whatever they say; this checks that all 24 parts are really
  // verified in the session.
  EXPECT_EQ(svc.session(s)["verifiedPartNumbers"].size(), count);
  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  EXPECT_EQ(svc.file_bytes(s), bytes);
}

}  // namespace

namespace {

TEST_F(DevServiceTest, LinkOfSeveralFilesListsADownloadPerFile) {
  auto tr = new_transfer();
  // 70000 bytes exceed one part of 65536, so the second file takes two parts and the first just
  // one.
  std::vector<std::string> contents = {random_bytes(100, 1), random_bytes(70000, 2)};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string s = data(open_session(tr, contents[i], "f" + std::to_string(i)))["session"]["id"];
    send_parts(s, contents[i]);
    ASSERT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  }
  auto base = "/api/v1/workspaces/ws-main/transfers/" + tr;
  ASSERT_EQ(call("POST", base + "/publish", {{"notifyRecipients", false}}).status, 200);
  EXPECT_TRUE(svc.transfer(tr)["published"].get<bool>());
  std::string link = data(call("POST", base + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}}))
      ["publicShare"]["url"];
  auto path = link.substr(svc.url().size());
  auto listing = call("GET", path, nullptr, "");
  // Files are numbered from 1 in the order they were uploaded, so two files have /1 and /2, and /3
  // answers 404. The page and the downloads need no token.
  EXPECT_NE(listing.text.find("href=\"" + path + "/2\""), std::string::npos) << listing.text;
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(call("GET", path + "/" + std::to_string(i + 1), nullptr, "").text, contents[i]);
  EXPECT_EQ(call("GET", path + "/3", nullptr, "").status, 404);
}

}  // namespace

namespace {

// ---- held requests: delay, delay_reply and stall ----

using norv::test::wait_for;

// The last record of `method` `path`; null when there is none.
json last_record(DevService& svc, const std::string& method, const std::string& path) {
  // The loop runs on after a match, so the latest record wins. A path here is without its query,
  // as the records keep it.
  json found;
  for (const auto& r : svc.requests())
    if (r["method"] == method && r["path"] == path) found = r;
  return found;
}

class DevServiceLargeParts : public DevServiceTest {
 protected:
  // Far larger than the socket buffers used below, so a service that stops reading makes the
  // sender block in the middle of the body and not after it.
  static constexpr std::size_t PART = 5 * 1024 * 1024;
  DevServiceLargeParts() : DevServiceTest(options()) {}
  static norv::test::DevServiceOptions options() {
    norv::test::DevServiceOptions o;
    o.part_size = PART;
    return o;
  }
};

TEST_F(DevServiceLargeParts, StallRuleStopsReadingTheBodyForItsDelayThenStoresThePart) {
  auto bytes = random_bytes(PART);
  struct Case { const char* what; json bytes; std::size_t stall_at; };
  for (const auto& c : std::vector<Case>{{"half by default", nullptr, PART / 2},
                                         {"after `bytes`", 1024 * 1024, 1024 * 1024}}) {
    SCOPED_TRACE(c.what);
    svc.clear_requests();
    std::string s = data(open_session(new_transfer(), bytes, c.what))["session"]["id"];
    std::string url = sign(s, {1})[0]["url"];
    // The service stops reading for 1.5 s. Where it stops is left to the rule's default or set
    // through `bytes`, a count of body bytes.
    json rule{{"method", "PUT"}, {"path", "^/storage/"}, {"action", "stall"}, {"delayMs", 1500}};
    if (!c.bytes.is_null()) rule["bytes"] = c.bytes;
    svc.add_fault(rule);

    // A small send buffer of its own keeps the client from taking the whole
    // body in while the service does not read.
    RawConnection conn(svc.url(), 64 * 1024);
    auto request = put_request(url, bytes);
    // The loop looks for the longest gap between two writes that made progress and for the place
    // in the body where it happened. Most writes follow one another closely, so the stall stands
    // out.
    std::size_t sent = 0, blocked_at = 0;
    auto longest_wait = 0ms;
    auto last = std::chrono::steady_clock::now(), until = last + 30s;
    while (sent < request.size() && std::chrono::steady_clock::now() < until) {
      auto n = conn.send_some(request, sent, 20ms);
      if (n == 0) continue;
      auto now = std::chrono::steady_clock::now();
      if (now - last > longest_wait) {
        longest_wait = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        // `sent` counts the head as well; the difference of the two sizes is the head's length,
        // and taking it off gives an offset in the body.
        blocked_at = sent - (request.size() - bytes.size());
      }
      sent += n;
      last = now;
    }
    ASSERT_EQ(sent, request.size());
    EXPECT_GE(longest_wait, 1000ms) << "the client made no progress while the service did not read";
    // The client is ahead of the service by what the buffers hold, so it blocks at or after the
    // stall point. With half of 5 MiB the place must be from 2621440 up to, but not including,
    // 3670016.
    EXPECT_GE(blocked_at, c.stall_at);
    EXPECT_LT(blocked_at, c.stall_at + 1024 * 1024) << "the client was blocked in the middle of its body";
    auto reply = conn.read_reply();
    ASSERT_EQ(reply.status, 200);
    auto etag = header(reply, "ETag");
    auto verification = data(call("POST", sessions_path(s) + "/parts/complete",
                                  {{"parts", {{{"partNumber", 1}, {"etag", etag}, {"sizeBytes", PART}}}}}));
    EXPECT_EQ(verification["verified"], json({1}));
    auto record = last_record(svc, "PUT", url.substr(0, url.find('?')));
    EXPECT_EQ(record["fault"], "stall");
    EXPECT_GE(record["heldMs"].get<int>(), 1500);
    EXPECT_EQ(record["clientLeft"], false);
  }
}

TEST_F(DevServiceTest, DelayReplyRuleActsAtOnceAndHoldsOnlyTheReply) {
  auto bytes = random_bytes(64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  std::string url = sign(s, {1})[0]["url"];
  std::string title = json{{"title", "x"}}.dump();
  struct Case {
    const char* what;
    std::string rule_path, request, record_path;
    // Asked while the reply is still held: it tells whether the request has already taken effect,
    // from the service's own state and not from the reply.
    std::function<bool()> acted;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"a part PUT", "^/storage/", put_request(url, bytes), url.substr(0, url.find('?')),
            [&] { return svc.session(s)["storedParts"].contains("1"); }, 200},
           {"a call", "/transfers$",
            "POST /api/v1/workspaces/ws-main/transfers HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(title.size()) + "\r\n\r\n" + title,
            "/api/v1/workspaces/ws-main/transfers",
            [&] { return svc.hook("GET", "/_dev/transfers").size() == 2; }, 201}}) {
    SCOPED_TRACE(c.what);
    // The rule gives no delay, so the request is held until release() and the checks between do
    // not race against a clock.
    norv::test::HeldRequests hold(svc, {{"path", c.rule_path}, {"action", "delay_reply"}});
    RawConnection conn(svc.url());
    conn.send_all(c.request);
    ASSERT_TRUE(hold.wait_holding());
    EXPECT_TRUE(c.acted()) << "the request took effect";
    // Looks without waiting. The effect is there and the reply is not, which sets this action
    // apart from one that holds the request itself.
    EXPECT_FALSE(conn.reply_waiting(0ms)) << "while its reply waits";
    EXPECT_EQ(hold.release(), 1);
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status);
    auto record = last_record(svc, c.rule_path == "^/storage/" ? "PUT" : "POST", c.record_path);
    EXPECT_EQ(record["fault"], "delay_reply");
    EXPECT_TRUE(record["heldMs"].is_number());
  }
}

TEST_F(DevServiceTest, RequestsHeldUntilReleasedWaitForTheReleaseAlone) {
  auto bytes = random_bytes(64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  std::string url = sign(s, {1})[0]["url"];
  std::string part_path = url.substr(0, url.find('?'));
  struct Case { const char* action; std::string method, path, request; int status; };
  for (const auto& c : std::vector<Case>{{"delay", "GET", "/api/v1/me", get_request("/api/v1/me", token), 200},
                                         {"delay_reply", "GET", "/api/v1/me", get_request("/api/v1/me", token), 200},
                                         {"stall", "PUT", part_path, put_request(url, bytes), 200}}) {
    SCOPED_TRACE(c.action);
    svc.clear_requests();
    // The rule's path is matched without the query, so the anchored pattern fits the signed PUT
    // too, although its address goes on with expires and sig.
    norv::test::HeldRequests hold(svc, {{"method", c.method}, {"path", "^" + c.path + "$"}, {"action", c.action}});
    RawConnection conn(svc.url());
    conn.send_all(c.request);
    ASSERT_TRUE(hold.wait_holding());
    EXPECT_EQ(hold.state()["fired"], 1);
    // Other requests go on meanwhile; the held one has neither a reply nor a record.
    EXPECT_EQ(call("GET", "/api/v1/workspaces").status, 200);
    EXPECT_FALSE(conn.reply_waiting(0ms));
    // A record is written when the request is over, so a held one is missing here and appears once
    // it is released. Tests that count records must wait for that.
    EXPECT_TRUE(last_record(svc, c.method, c.path).is_null());

    EXPECT_EQ(hold.release(), 1);
    EXPECT_EQ(conn.read_reply().status, c.status);
    auto record = last_record(svc, c.method, c.path);
    EXPECT_EQ(record["fault"], c.action);
    EXPECT_EQ(record["clientLeft"], false);
    EXPECT_EQ(hold.state()["holding"], 0);
  }
}

TEST_F(DevServiceTest, AReleaseLetsGoWhatIsHeldNowAndLaterMatchesAreHeldAgain) {
  auto me = get_request("/api/v1/me", token);
  // Because the rule has no limit, it goes on holding new matches after a release; a release lets
  // go only what waits at that moment.
  int id = svc.add_fault({{"path", "^/api/v1/me$"}, {"action", "delay"}, {"untilReleased", true}, {"count", -1}});
  RawConnection first(svc.url()), second(svc.url());
  first.send_all(me);
  second.send_all(me);
  // Both requests must be waiting before the release, or the one that comes late would be held
  // anew and the count would be 1.
  ASSERT_TRUE(svc.wait_holding(id, 2));
  EXPECT_EQ(svc.release_fault(id), 2);
  EXPECT_EQ(first.read_reply().status, 200);
  EXPECT_EQ(second.read_reply().status, 200);

  // Each way of letting go ends a hold that began after the release.
  struct Case { const char* what; std::function<void()> let_go; };
  for (const auto& c : std::vector<Case>{{"release of every rule", [&] { EXPECT_EQ(svc.release_all_faults(), 1); }},
                                         {"removal of the rule", [&] { svc.remove_fault(id); }},
                                         {"clearing the rules", [&] { svc.clear_faults(); }}}) {
    SCOPED_TRACE(c.what);
    // Releasing leaves the rule in place, so the second case uses it again. Removing it takes it
    // away, so the third case adds a new one under a new id.
    if (svc.fault(id).is_null())
      id = svc.add_fault({{"path", "^/api/v1/me$"}, {"action", "delay"}, {"untilReleased", true}, {"count", -1}});
    RawConnection later(svc.url());
    later.send_all(me);
    ASSERT_TRUE(svc.wait_holding(id));
    EXPECT_FALSE(later.reply_waiting(0ms)) << "held again after the release";
    c.let_go();
    EXPECT_EQ(later.read_reply().status, 200);
  }

  // Unknown rules, and rules that cannot be held until released, are refused.
  EXPECT_THROW(svc.release_fault(9999), std::runtime_error);
  EXPECT_THROW(svc.remove_fault(9999), std::runtime_error);
  // A hold ends either by time or by release, so giving both is refused, and so is a release for
  // an action that holds nothing.
  EXPECT_THROW(svc.add_fault({{"action", "delay"}, {"untilReleased", true}, {"delayMs", 10}}), std::runtime_error);
  EXPECT_THROW(svc.add_fault({{"action", "status"}, {"untilReleased", true}}), std::runtime_error);
}

TEST_F(DevServiceTest, HeldRequestsEndWhenTheClientHangsUp) {
  auto bytes = random_bytes(64 * 1024);
  std::string s = data(open_session(new_transfer(), bytes, "k"))["session"]["id"];
  std::string url = sign(s, {1})[0]["url"];
  std::string part_path = url.substr(0, url.find('?'));
  struct Case { const char* action; std::string method, path, request; };
  for (const auto& c : std::vector<Case>{{"delay_reply", "GET", "/api/v1/me", get_request("/api/v1/me", token)},
                                         {"delay", "GET", "/api/v1/me", get_request("/api/v1/me", token)},
                                         {"stall", "PUT", part_path, put_request(url, bytes)}}) {
    SCOPED_TRACE(c.action);
    svc.clear_faults();
    svc.clear_requests();
    // The hold of 60 s is far longer than the test waits, so a record that appears in time can
    // only come from the client having left.
    svc.add_fault({{"method", c.method}, {"path", "^" + c.path + "$"}, {"action", c.action}, {"delayMs", 60000}});
    RawConnection conn(svc.url());
    conn.send_all(c.request);
    // Hanging up before the rule has fired could end the request before it was held, and the
    // record would not name the fault.
    ASSERT_TRUE(wait_for([&] { return svc.faults()[0]["fired"] == 1; }));
    conn.hang_up();
    json record;
    // The assignment inside the condition keeps the record that was found, so it can be checked
    // below without asking again.
    ASSERT_TRUE(wait_for([&] { return !(record = last_record(svc, c.method, c.path)).is_null(); }))
        << "the hold ended long before its 60 s";
    EXPECT_EQ(record["fault"], c.action);
    EXPECT_EQ(record["clientLeft"], true);
    EXPECT_LT(record["heldMs"].get<int>(), 60000);
  }
}

TEST_F(DevServiceTest, HeldRepliesLeaveThreadsForOtherRequests) {
  svc.add_fault({{"path", "^/api/v1/me$"}, {"action", "delay_reply"}, {"delayMs", 60000}, {"count", -1}});
  const int HELD = 12;  // more than httplib's default pool of 8 on a small machine
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < HELD; ++i) {
    held.push_back(std::make_unique<RawConnection>(svc.url()));
    held.back()->send_all(get_request("/api/v1/me", token));
  }
  // Waits until the rule has taken all twelve, so that many requests are held at the same time
  // when the next call is made.
  ASSERT_TRUE(wait_for([&] { return svc.faults()[0]["fired"] == HELD; }));
  EXPECT_EQ(call("GET", "/api/v1/workspaces").status, 200);
  // Destroying the connections closes them. The records then appear one by one as the service
  // notices, hence the wait below.
  held.clear();
  EXPECT_TRUE(wait_for([&] {
    int let_go = 0;
    // Adds one for each held call whose client has left; the plain call to the workspaces has
    // another path and does not count.
    for (const auto& r : svc.requests()) let_go += r["path"] == "/api/v1/me" && r["clientLeft"] == true;
    return let_go == HELD;
  })) << "hanging up let every held thread go";
}

}  // namespace
