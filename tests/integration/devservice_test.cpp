// The development service's own behaviour: envelope, authorisation, lists,
// sign-in hand-off, uploads and every fault rule.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <random>

#include "devservice.hpp"

namespace {

using nlohmann::json;
using norv::test::DevService;

struct Reply;
std::string header(const Reply& r, const std::string& name);

struct Reply {
  int status = 0;  // 0: transport failure
  json body;
  std::string text;
  httplib::Headers headers;
};

std::string header(const Reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

class DevServiceTest : public ::testing::Test {
 protected:
  DevService svc;
  std::string token = svc.issue_token();

  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& bearer = "<default>", httplib::Headers headers = {}) {
    httplib::Client cli(svc.url());
    cli.set_read_timeout(10, 0);
    std::string t = bearer == "<default>" ? token : bearer;
    if (!t.empty()) headers.emplace("Authorization", "Bearer " + t);
    httplib::Result r{nullptr, httplib::Error::Unknown};
    if (method == "GET") r = cli.Get(path, headers);
    else if (method == "PUT") r = cli.Put(path, headers, body.is_string() ? body.get<std::string>() : body.dump(), "application/octet-stream");
    else r = cli.Post(path, headers, body.is_null() ? "" : body.dump(), "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.headers = r->headers;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  json data(const Reply& r) {
    EXPECT_TRUE(r.body.is_object() && r.body.value("isSuccess", false)) << r.status << " " << r.text;
    return r.body.is_object() ? r.body.value("data", json()) : json();
  }

  std::string new_transfer(const std::string& key = "") {
    httplib::Headers h;
    if (!key.empty()) h.emplace("Idempotency-Key", key);
    return data(call("POST", "/api/v1/workspaces/ws-main/transfers",
                     {{"title", "Deneme"}, {"quickSend", true}, {"retentionExpiresAt", nullptr}}, "<default>", h))
        ["transfer"]["id"];
  }
  Reply open_session(const std::string& tr, const std::string& bytes, const std::string& key,
                     const std::string& fp = "") {
    return call("POST", "/api/v1/workspaces/ws-main/transfers/" + tr + "/upload-sessions",
                {{"name", "dosya.bin"}, {"sizeBytes", bytes.size()}, {"lastModified", "2026-01-01T00:00:00.000Z"},
                 {"fingerprint", {{"algorithm", "sha256-head-tail-1mib"}, {"value", fp.empty() ? fingerprint(bytes) : fp}}}},
                "<default>", {{"Idempotency-Key", key}});
  }
  std::string sessions_path(const std::string& s) { return "/api/v1/workspaces/ws-main/upload-sessions/" + s; }
  json sign(const std::string& s, const json& parts) {
    return data(call("POST", sessions_path(s) + "/parts/sign", {{"partNumbers", parts}}))["parts"];
  }
  // A PUT without the bearer token, as the engine sends parts.
  Reply put(const std::string& url, const std::string& bytes) { return call("PUT", url, bytes, ""); }
  // Signs, PUTs and verifies every part; gives the verification reply.
  json send_parts(const std::string& s, const std::string& bytes, std::uint64_t part = 64 * 1024) {
    std::uint64_t count = (bytes.size() + part - 1) / part;
    json numbers = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) numbers.push_back(n);
    json done = json::array();
    for (const auto& p : sign(s, numbers)) {
      std::uint64_t n = p["partNumber"];
      auto chunk = bytes.substr((n - 1) * part, part);
      auto r = put(p["url"], chunk);
      EXPECT_EQ(r.status, 200);
      done.push_back({{"partNumber", n}, {"etag", header(r, "ETag")},
                      {"sizeBytes", chunk.size()}});
    }
    return data(call("POST", sessions_path(s) + "/parts/complete", {{"parts", done}}));
  }

  static std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }
  // SHA-256 over the 8-byte big-endian size, the first MiB and the last MiB.
  static std::string fingerprint(const std::string& bytes) {
    const std::size_t mib = 1024 * 1024;
    std::string input;
    for (int i = 7; i >= 0; --i) input += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
    input += bytes.substr(0, mib);
    input += bytes.substr(bytes.size() > mib ? bytes.size() - mib : 0, mib);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), out, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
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
  EXPECT_EQ(call("POST", "/api/v1/auth/logout").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/me").status, 401);
}

TEST_F(DevServiceTest, WorkspacesPageAndSearch) {
  auto first = data(call("GET", "/api/v1/workspaces?page=1&limit=20"));
  auto second = data(call("GET", "/api/v1/workspaces?page=2&limit=20"));
  int count = first["count"];
  EXPECT_GT(count, 20);
  EXPECT_EQ(first["items"].size(), 20u);
  EXPECT_EQ(second["items"].size(), static_cast<std::size_t>(count - 20));
  EXPECT_NE(first["items"][0]["id"], second["items"][0]["id"]);
  auto found = data(call("GET", "/api/v1/workspaces?page=1&limit=20&q=tasar"));
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["items"][0]["id"], "ws-main");
}

TEST_F(DevServiceTest, TokenLimitedToOneWorkspace) {
  token = svc.issue_token({{"workspaces", {"ws-main"}}});
  auto list = data(call("GET", "/api/v1/workspaces"));
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(call("GET", "/api/v1/workspaces/ws-blocked").status, 404);
}

TEST_F(DevServiceTest, WorkspaceReadinessConditions) {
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
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/api/v1/workspaces");
  EXPECT_EQ(records[0]["status"], 200);
  EXPECT_EQ(records[0]["authorization"], true);
  EXPECT_EQ(records[0]["userAgent"], "Norvane-Desktop/1.0.7 (Windows)");
  EXPECT_EQ(records[0]["idempotencyKey"], "desktop-k");
  EXPECT_EQ(records[0]["params"]["q"], "x");
  EXPECT_EQ(records.dump().find(token), std::string::npos);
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
  EXPECT_EQ(detail["state"], "UPLOADING");

  EXPECT_EQ(call("POST", sessions_path(s) + "/complete").status, 200);
  EXPECT_EQ(data(call("GET", sessions_path(s)))["session"]["state"], "COMPLETED");
  EXPECT_EQ(svc.file_bytes(s), bytes);

  auto base = "/api/v1/workspaces/ws-main/transfers/" + tr;
  EXPECT_EQ(call("POST", base + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}}).body["message"],
            "TRANSFER_NOT_PUBLISHED");
  EXPECT_EQ(call("POST", base + "/publish", {{"notifyRecipients", false}}).status, 200);
  std::string link = data(call("POST", base + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}}))
      ["publicShare"]["url"];
  ASSERT_EQ(link.rfind(svc.url() + "/s/", 0), 0u) << link;
  httplib::Client cli(svc.url());
  auto got = cli.Get(link.substr(svc.url().size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);

  auto records = svc.requests();
  EXPECT_EQ(records.dump().find("sig="), std::string::npos) << "signatures never reach the record";
  for (const auto& r : records) {
    if (r["method"] == "PUT") {
      EXPECT_FALSE(r["authorization"].get<bool>());
    }
  }
}

TEST_F(DevServiceTest, IdempotencyKeyGivesTheSameTransferAndSession) {
  auto tr = new_transfer("desktop-a");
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
  auto other_part = std::regex_replace(good, std::regex("/1\\?"), "/2?");
  auto tampered = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
  svc.add_fault({{"path", "/parts/sign$"}, {"action", "expire"}});
  std::string expired = sign(s, {1})[0]["url"];
  struct Case { const char* what; std::string url; int status; };
  for (const auto& c : std::vector<Case>{{"tampered signature", tampered, 403},
                                         {"address of another part", other_part, 403},
                                         {"no query", good.substr(0, good.find('?')), 403},
                                         {"expired", expired, 403},
                                         {"good", good, 200}}) {
    EXPECT_EQ(put(c.url, "abc").status, c.status) << c.what;
  }
}

TEST_F(DevServiceTest, VerificationRejectsWrongPartsAndCompletionNeedsAllVerified) {
  auto tr = new_transfer();
  auto bytes = random_bytes(64 * 1024 + 10);
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
  auto urls = sign(s, {1, 2});
  auto etag1 = header(put(urls[0]["url"], bytes.substr(0, 64 * 1024)), "ETag");
  auto etag_short = header(put(urls[1]["url"], bytes.substr(64 * 1024, 5)), "ETag");  // 5 of 10 bytes
  ASSERT_FALSE(etag1.empty());
  EXPECT_EQ(etag1.front(), '"');
  auto reply = data(call("POST", sessions_path(s) + "/parts/complete",
                         {{"parts", {{{"partNumber", 1}, {"etag", "\"0000\""}, {"sizeBytes", 64 * 1024}},
                                     {{"partNumber", 2}, {"etag", etag_short}, {"sizeBytes", 5}}}}}));
  EXPECT_TRUE(reply["verified"].empty());
  ASSERT_EQ(reply["rejected"].size(), 2u);
  EXPECT_EQ(reply["rejected"][0]["reason"], "ETAG_MISMATCH");
  EXPECT_EQ(reply["rejected"][1]["reason"], "SIZE_MISMATCH");

  auto incomplete = call("POST", sessions_path(s) + "/complete");
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(incomplete.body["data"]["missingPartNumbers"], json({1, 2}));

  reply = data(call("POST", sessions_path(s) + "/parts/complete",
                    {{"parts", {{{"partNumber", 1}, {"etag", etag1}, {"sizeBytes", 64 * 1024}}}}}));
  EXPECT_EQ(reply["verified"], json({1}));
}

TEST_F(DevServiceTest, CompletionChecksTheDeclaredFingerprint) {
  auto tr = new_transfer();
  auto bytes = random_bytes(5000);
  auto wrong = fingerprint(random_bytes(5000, 99));
  std::string s = data(open_session(tr, bytes, "k", wrong))["session"]["id"];
  EXPECT_EQ(send_parts(s, bytes)["verified"], json({1}));
  auto r = call("POST", sessions_path(s) + "/complete");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["message"], "INTEGRITY_MISMATCH");
  EXPECT_EQ(data(call("GET", sessions_path(s)))["session"]["state"], "FAILED");
}

TEST_F(DevServiceTest, FingerprintCoversHeadAndTailOfLargerFiles) {
  // Over 2 MiB: the middle is outside both samples, head and tail are not.
  auto bytes = random_bytes(2 * 1024 * 1024 + 300);
  auto tr = new_transfer();
  std::string s = data(open_session(tr, bytes, "k"))["session"]["id"];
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
  EXPECT_EQ(fingerprint("abc"), "b114612d4dfd9155cd0ae89378476c09993c3600110f35b265dcbdc9074335dc");
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{
           {"name", ""}, {"sizeBytes", 0}, {"sizeBytes", "3"}, {"fingerprint", {{"algorithm", "md5"}, {"value", "x"}}}}) {
    json body = good;
    body[key] = value;
    EXPECT_EQ(bad(body), 400) << key << "=" << value;
  }
  EXPECT_EQ(bad(good), 201);
  EXPECT_EQ(call("POST", "/api/v1/workspaces/ws-main/transfers/tr-missing/upload-sessions", good).status, 404);
}

}  // namespace
