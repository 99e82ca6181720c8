// The development service's own behaviour: envelope, authorisation, lists,
// sign-in hand-off, uploads and every fault rule.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devservice.hpp"

namespace {

using nlohmann::json;
using norv::test::DevService;

struct Reply {
  int status = 0;  // 0: transport failure
  json body;
  std::string text;
  httplib::Headers headers;
};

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
