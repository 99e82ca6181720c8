/*
 * Drives a Controller against a test service and checks the JSON snapshots it gives out, along
 * with the stored token, the log and the requests that reached the service. A test sets its
 * switches, calls make(), calls controller methods as the window would, and then looks at the
 * result. Answers arrive on background threads, so expected states are polled with eventually(),
 * while settled() comes before a check that something did not happen. Snapshots pushed by the
 * controller and addresses it opens are collected under one mutex, which the tests must not hold
 * while they wait.
 */
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "devservice.hpp"
#include "fake_keychain.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "service/login.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Both texts are compared for exact equality with the snapshot's error, so a change of wording in
// the application has to be made here too.
const std::string SESSION_ENDED = "Oturumunuz kapandı. Yeniden giriş yapın.";
const std::string LOGIN_INCOMPLETE = "Giriş tamamlanmadı. Yeniden deneyin.";

// The stored token, in memory; a save can be refused.
class MemoryStore final : public TokenStore {
 public:
  std::optional<std::string> load_token() override {
    std::lock_guard lock(mu);
    return token;
  }
  void save_token(const std::string& t) override {
    std::shared_ptr<Event> wait;
    {
      // Only the pointer is copied under the lock; the wait happens outside it. Waiting with mu
      // held would block load_token(), stored() and clear_token() until the event is set, and a
      // test that calls stored() during a held save would hang.
      std::lock_guard lock(mu);
      wait = held;
    }
    if (wait) wait->wait();  // a keyring that asks the user first
    std::lock_guard lock(mu);
    // Checked after the wait and before the assignment, so a refused save leaves the earlier token
    // as it was.
    if (refuse_save) throw std::runtime_error("refused");
    token = t;
  }
  // Reads under the lock, for polling while a background save may still be writing; the bare token
  // field gives no such protection.
  [[nodiscard]] std::optional<std::string> stored() {
    std::lock_guard lock(mu);
    return token;
  }
  void clear_token() override {
    std::lock_guard lock(mu);
    token.reset();
  }
  std::mutex mu;
  std::optional<std::string> token;
  bool refuse_save = false;
  std::shared_ptr<Event> held;  // saves wait until it is set
};

// The port and state of a connect address.
std::pair<int, std::string> connect_params(const std::string& url) {
  std::smatch m;
  static const std::regex form(R"(/desktop/connect\?port=(\d+)&state=([A-Za-z0-9_-]{43})$)");
  // The search ignores the host in front, while the end anchor demands a state of exactly 43
  // characters. An address with port=5000 and such a state gives {5000, state}; one that does not
  // fit gives port 0 and an empty state.
  if (!std::regex_search(url, m, form)) return {0, ""};
  return {std::stoi(m[1]), m[2]};
}

struct AccountFlow : ::testing::Test {
  test::DevService svc;
  test::TempDir home;
  test::TempDir logs;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Shared with the controller's threads, which may outlive the test body.
  struct Recorder {
    std::mutex mu;
    std::vector<json> pushed;
  };
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // These references are bound to members of *recorder, so recorder has to stay declared above
  // them: members are initialised in declaration order. The mutex also guards opened and
  // approve_on_open inside open_url.
  std::mutex& mu = recorder->mu;
  std::vector<json>& pushed = recorder->pushed;
  std::vector<std::string> opened;
  // While this is false a sign-in stays pending after the address is opened, until the test
  // approves it by hand, cancels it or lets it time out.
  bool approve_on_open = false;
  std::function<void(ControllerOptions&)> adjust;  // a test's own changes to the options
  // Declared last so that the fixture gives up its share first, while the service, the folders and
  // the store still exist. Running threads can hold shares of their own.
  std::shared_ptr<Controller> controller;

  void SetUp() override { ASSERT_TRUE(log::setup(logs.path())); }
  // Background threads of a test may outlive it: stop them reaching the fixture.
  void TearDown() override {
    if (controller) controller->attach(Controller::PushAction());
  }

  // Builds the controller from the fixture's current state. An empty server means the test
  // service; the token is put into the store before the controller exists, because it is read
  // during construction.
  void make(std::optional<std::string> token, const std::string& server = "", double login_timeout = 900) {
    store->token = std::move(token);
    ControllerOptions o;
    o.server_url = server.empty() ? svc.url() : server;
    o.manifest_url = "";
    o.settings.system = System::other;
    o.settings.home = home.path();
    // Every variable reads as unset and home is a temporary folder, so the settings do not depend
    // on the machine that runs the test.
    o.settings.getenv = [](const std::string&) { return std::nullopt; };
    o.tokens = store;
    o.login_timeout = login_timeout;
    o.open_url = [this](const std::string& url) {
      bool approve;
      {
        // The lock ends before svc.approve() is called: an approval sets off snapshots on other
        // threads, and their push callback needs the same mutex.
        std::lock_guard lock(mu);
        opened.push_back(url);
        approve = approve_on_open;
      }
      if (approve) {
        auto [port, state] = connect_params(url);
        svc.approve(port, state);
      }
    };
    // Runs after the defaults are filled in, so a test's change wins and can use values such as
    // o.server_url. It must be assigned before make() is called, since the options are moved into
    // the controller right after.
    if (adjust) adjust(o);
    controller = std::make_shared<Controller>(std::move(o));
    controller->attach([rec = recorder](const json& snapshot) {
      std::lock_guard lock(rec->mu);
      rec->pushed.push_back(snapshot);
    });
  }

  json state() const { return controller->snapshot(); }
  // Each evaluation takes one new snapshot, so all conditions in pred are met at the same moment.
  // A state that comes and goes between two evaluations can be missed; look for such a state in
  // pushed instead.
  bool eventually(const std::function<bool(const json&)>& pred) {
    return test::wait_for([&] { return pred(state()); });
  }
  // Waits until every background thread of the controller has ended (each
  // holds a share of it while it runs): the answers it waited for were applied
  // or ignored by then, so what must not happen can be looked for.
  bool settled(long others = 0) {
    return test::wait_for([&] { return controller.use_count() == 1 + others; });
  }
  std::string log_text() {
    log::flush();
    return test::read_file(logs.path() / "desktop.log");
  }
  // Holds the next check of workspace `id` until released, so that the state
  // between the choice and the answer can be read.
  std::unique_ptr<test::HeldRequests> hold_check(const std::string& id) {
    // The id is placed in an anchored pattern: "ws-main" gives ^/api/v1/workspaces/ws-main$, which
    // matches neither the list nor another workspace. The hold must exist before
    // select_workspace() is called, or the request could pass first.
    return std::make_unique<test::HeldRequests>(
        svc, json{{"method", "GET"}, {"path", "^/api/v1/workspaces/" + id + "$"}, {"action", "delay"}});
  }
  std::vector<json> api_requests(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : svc.requests()) {
      // The whole path has to be equal, so asking for the list's path does not count the checks of
      // single workspaces below it. Query values are found under "params".
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
};

// The cases where answers from several threads race; run under ThreadSanitizer too.
class AccountFlowConcurrency : public AccountFlow {};

TEST_F(AccountFlow, ReadyWithoutTokenShowsSignInAtOnce) {
  make(std::nullopt);
  controller->ready();
  // Read without polling: with no token there is no answer to wait for, and the empty request list
  // shows that the service was not asked.
  EXPECT_EQ(state()["screen"], "signin");
  EXPECT_EQ(state()["error"], nullptr);
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(AccountFlowConcurrency, BrowserSignInStoresTheTokenAndReachesTheWorkspaces) {
  make(std::nullopt);
  approve_on_open = true;
  controller->ready();
  controller->login();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select" && s["workspaceCount"] == 25; }))
      << state().dump();
  auto s = state();
  EXPECT_EQ(s["email"], "deniz@example.com");
  // The request's limit is 20, so the first page holds 20 of the 25 workspaces, while
  // workspaceCount gives the total.
  EXPECT_EQ(s["workspaces"].size(), 20u);
  EXPECT_EQ(s["workspaces"][0], (json{{"id", "ws-main"}, {"name", "Tasarım Ekibi"}}));
  EXPECT_EQ(s["soleWorkspace"], false);
  EXPECT_EQ(s["error"], nullptr);
  // The save does not hold up the workspace list, so the select screen may appear before the token
  // is stored.
  ASSERT_TRUE(test::wait_for([&] { return store->stored().has_value(); }));
  EXPECT_EQ(controller->client()->token(), store->stored());
  ASSERT_EQ(opened.size(), 1u);
  // A search backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(opened[0].rfind(svc.url() + "/desktop/connect?port=", 0), 0u);

  // The connecting screen may be over before a poll sees it, so it is looked for among the
  // recorded pushes.
  bool saw_connecting = false;
  {
    std::lock_guard lock(mu);
    for (const auto& p : pushed) saw_connecting |= p["screen"] == "connecting";
  }
  EXPECT_TRUE(saw_connecting);

  auto list = api_requests("/api/v1/workspaces");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["params"], (json{{"page", "1"}, {"limit", "20"}}));  // no q for the empty query

  std::string text = log_text();
  for (const char* line : {"INFO norv_desktop.app: Giriş: tarayıcıdan oturum alındı",
                           "INFO norv_desktop.app: Giriş: oturum saklandı",
                           "INFO norv_desktop.app: Hesap bilgisi alındı",
                           "INFO norv_desktop.app: Alanlar yüklendi: 25"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The log must tell of the sign-in without containing the token itself.
  EXPECT_EQ(text.find(*store->token), std::string::npos);
}

TEST_F(AccountFlowConcurrency, RefusedStoredTokenSignsOutOnceWithItsMessage) {
  make("revoked-token");
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "signin"; }));
  EXPECT_EQ(state()["error"], SESSION_ENDED);
  EXPECT_FALSE(store->token.has_value());
  EXPECT_EQ(controller->client()->token(), std::nullopt);
  // Nothing after the sign-out replaces its message.
  ASSERT_TRUE(settled());
  EXPECT_EQ(state()["screen"], "signin");
  EXPECT_EQ(state()["error"], SESSION_ENDED);
  // Taken only after the last wait: pushing threads need this mutex and would be stuck if it were
  // held during eventually() or settled().
  std::lock_guard lock(mu);
  for (const auto& p : pushed) EXPECT_EQ(p["error"], SESSION_ENDED);
  EXPECT_EQ(log_text().find("Hesap yüklenemedi"), std::string::npos);
}

TEST_F(AccountFlow, NetworkFailureAtStartKeepsTheStoredToken) {
  // Nothing is expected to listen on port 1, so the request fails without any answer from a
  // service. Unlike a refused token, this must leave both the store and the client unchanged.
  make("kept-token", "http://127.0.0.1:1");
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "signin"; }));
  EXPECT_EQ(state()["error"], NETWORK_MESSAGE);
  EXPECT_EQ(store->token, "kept-token");
  EXPECT_EQ(controller->client()->token(), "kept-token");
  EXPECT_NE(log_text().find("WARNING norv_desktop.app: Hesap yüklenemedi: NETWORK_ERROR (HTTP 0)"),
            std::string::npos);
}

TEST_F(AccountFlow, UnexpectedAnswerDuringAccountLoadShowsTheGenericMessage) {
  // The status and the envelope both report success and only the account data lacks what is
  // expected, so the failure arises while the answer is being read, not from the request.
  svc.add_fault({{"method", "GET"}, {"path", "^/api/v1/me$"}, {"action", "status"}, {"status", 200},
                 {"body", json{{"isSuccess", true}, {"data", {{"nobody", 1}}}}}});
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "signin"; }));
  EXPECT_EQ(state()["error"].get<std::string>().rfind("Beklenmeyen bir hata oluştu.", 0), 0u);
  EXPECT_NE(log_text().find("ERROR norv_desktop.app: Hesap yüklenirken beklenmeyen hata\n"), std::string::npos);
}

TEST_F(AccountFlow, SignInListenerWithoutExclusiveAddressUseShowsTheGenericFailure) {
  adjust = [](ControllerOptions& o) {
    o.make_login = [](const std::string& server_url) {
      LoginOptions refused;
      // Makes the listener's setup fail as if the system had refused exclusive use of the address.
      // The failure is reported before login() returns, so the checks below need no polling.
      refused.exclusive_address_use = [](int) { return false; };
      return std::make_shared<LoopbackLogin>(server_url, refused);
    };
  };
  make(std::nullopt);
  controller->login();
  EXPECT_EQ(state()["screen"], "signin");
  EXPECT_EQ(state()["error"].get<std::string>().rfind("Beklenmeyen bir hata oluştu.", 0), 0u);
  EXPECT_TRUE(opened.empty()) << "no browser for a listener that was never opened";
  EXPECT_NE(log_text().find("ERROR norv_desktop.app: Giriş başlatılamadı\n"), std::string::npos);
}

TEST_F(AccountFlow, SoleWorkspaceIsSelectedAndCheckedButASearchNeverChangesTheRule) {
  // The token gives access to a single workspace, so the unfiltered list has one entry and the
  // controller selects it without a choice being made.
  make(svc.issue_token({{"workspaces", {"ws-main"}}}));
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["workspaceReady"] == true; })) << state().dump();
  auto s = state();
  EXPECT_EQ(s["soleWorkspace"], true);
  EXPECT_EQ(s["workspaceId"], "ws-main");
  EXPECT_EQ(s["workspaceName"], "Tasarım Ekibi");
  EXPECT_EQ(s["storageBlocked"], false);

  controller->search_workspaces("nothing-matches");
  ASSERT_TRUE(eventually([](const json& s) { return s["workspaceQuery"] == "nothing-matches"; }));
  // The search found 0 workspaces, yet the rule still rests on the unfiltered list: neither the
  // flag nor the selection may follow the search result.
  EXPECT_EQ(state()["soleWorkspace"], true);
  EXPECT_EQ(state()["workspaceCount"], 0);
  EXPECT_EQ(state()["workspaceId"], "ws-main");
}

TEST_F(AccountFlow, SearchWithOneHitDoesNotMakeItTheSoleWorkspace) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  controller->search_workspaces("Tasarım");
  ASSERT_TRUE(eventually([](const json& s) { return s["workspaceQuery"] == "Tasarım"; }));
  // The reverse case: one hit among 25 workspaces. Taking the filtered count of 1 for the rule
  // would select a workspace nobody chose.
  EXPECT_EQ(state()["workspaceCount"], 1);
  EXPECT_EQ(state()["soleWorkspace"], false);
  EXPECT_EQ(state()["workspaceId"], "");
}

TEST_F(AccountFlow, LongQuerySendsItsFirstHundredCharacters) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  std::string query;
  // This letter takes two bytes in UTF-8, so the query has 150 characters in 300 bytes. The limit
  // counts characters: 100 of them are 200 bytes, whereas a cut at 100 bytes would leave only 50.
  for (int i = 0; i < 150; ++i) query += "ş";
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += "ş";
  controller->search_workspaces(query);
  ASSERT_TRUE(eventually([&](const json& s) { return s["workspaceQuery"] == first100; }));
  auto list = api_requests("/api/v1/workspaces");
  // The first request is the unfiltered list loaded by ready(); the search is the second, at index
  // 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["params"]["q"], first100);
}

TEST_F(AccountFlow, ReadinessOfEachKindOfWorkspace) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  struct Case {
    const char* id;
    bool blocked;
    const char* name;
  };
  // Blocked storage is reported beside readiness and does not prevent it: ws-blocked also ends
  // with workspaceReady true.
  for (const Case& c : {Case{"ws-main", false, "Tasarım Ekibi"}, Case{"ws-blocked", true, "Depolamasız Alan"},
                        Case{"ws-04", false, "Proje Alanı 04"}}) {
    SCOPED_TRACE(c.id);
    auto check = hold_check(c.id);
    controller->select_workspace(c.id);
    ASSERT_TRUE(check->wait_fired());
    // The hold keeps this state readable. From the second case on, the previous workspace had left
    // workspaceReady true, so this also shows that a new choice resets it.
    EXPECT_EQ(state()["workspaceReady"], false);  // until this id's check passed
    check->release();
    ASSERT_TRUE(eventually([&](const json& s) { return s["workspaceReady"] == true; }));
    EXPECT_EQ(state()["workspaceId"], c.id);
    EXPECT_EQ(state()["storageBlocked"], c.blocked);
    EXPECT_EQ(state()["workspaceName"], c.name);
  }
}

TEST_F(AccountFlow, RefusedWorkspaceIsUnselectedWithTheServiceText) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  auto check = hold_check("ws-refused");
  controller->select_workspace("ws-refused");
  ASSERT_TRUE(check->wait_fired());
  // The check's answer is still held here, so the name was known without it. After the refusal the
  // id, the name and the readiness must all be reset.
  EXPECT_EQ(state()["workspaceName"], "Askıdaki Alan");
  check->release();
  ASSERT_TRUE(eventually([](const json& s) { return s["error"] == "Bu çalışma alanı askıya alınmış."; }))
      << state().dump();
  EXPECT_EQ(state()["workspaceId"], "");
  EXPECT_EQ(state()["workspaceName"], nullptr);
  EXPECT_EQ(state()["workspaceReady"], false);
  EXPECT_EQ(state()["screen"], "select");
}

TEST_F(AccountFlow, LastSendsWorkspaceIsCheckedAtStartAndDroppedWhenRefused) {
  fs::create_directories(home.path() / ".norv-desktop");
  // Written before make(), because the controller takes the remembered workspace during
  // construction: the id is already in the snapshot before ready() is called.
  std::ofstream(home.path() / ".norv-desktop" / "prefs.json") << json{{"workspaceId", "ws-refused"}}.dump();
  make(svc.issue_token());
  EXPECT_EQ(state()["workspaceId"], "ws-refused");
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["error"] == "Bu çalışma alanı askıya alınmış."; }))
      << state().dump();
  EXPECT_EQ(state()["workspaceId"], "");
  EXPECT_EQ(state()["screen"], "select");
}

TEST_F(AccountFlowConcurrency, LateReadinessAnswerForAnotherIdIsIgnored) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  // The refused check is answered only after the second choice's check passed.
  auto late = hold_check("ws-refused");
  controller->select_workspace("ws-refused");
  controller->select_workspace("ws-main");
  ASSERT_TRUE(eventually([](const json& s) { return s["workspaceReady"] == true; }));
  ASSERT_TRUE(late->wait_fired());
  late->release();
  // The late refusal must have been handled before its lack of effect means anything. The request
  // count below confirms that the first check really reached the service.
  ASSERT_TRUE(settled());
  EXPECT_EQ(api_requests("/api/v1/workspaces/ws-refused").size(), 1u);
  EXPECT_EQ(state()["workspaceId"], "ws-main") << state().dump();
  EXPECT_EQ(state()["error"], nullptr) << state().dump();
}

TEST_F(AccountFlowConcurrency, OnlyTheSecondOfTwoQuickSignInsCompletes) {
  make(std::nullopt);
  controller->ready();
  controller->login();
  controller->login();
  // Relies on login() having called open_url by the time it returns, so both addresses are there
  // without waiting.
  ASSERT_EQ(opened.size(), 2u);
  auto [port1, state1] = connect_params(opened[0]);
  auto [port2, state2] = connect_params(opened[1]);
  EXPECT_NE(state1, state2);
  // The first listener was cancelled: it refuses (or is already closed), and
  // its thread ends while the second one still waits.
  EXPECT_NE(svc.approve(port1, state1)["status"], 200);
  // One share besides the fixture's remains, that of the second sign-in. By then the first has
  // ended, so any wrong effect of its cancellation would show in the checks below.
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(state()["screen"], "connecting");
  EXPECT_EQ(state()["error"], nullptr);
  EXPECT_FALSE(store->token.has_value());

  auto second = svc.approve(port2, state2);
  EXPECT_EQ(second["status"], 200);
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(store->token, second["token"]);
  // A single account request shows that only one sign-in went on to load the account.
  EXPECT_EQ(api_requests("/api/v1/me").size(), 1u);
  std::lock_guard lock(mu);
  for (const auto& p : pushed) EXPECT_NE(p["error"], LOGIN_INCOMPLETE);
}

TEST_F(AccountFlow, CancelAndTimeOutReturnToSignIn) {
  // The time-out is very short and nobody approves the opened address, so the wait has to run out.
  make(std::nullopt, "", 0.05);
  controller->cancel_login();  // nothing pending
  EXPECT_EQ(state()["screen"], "signin");
  EXPECT_EQ(state()["error"], nullptr);

  controller->login();
  ASSERT_TRUE(eventually([](const json& s) { return s["error"] == LOGIN_INCOMPLETE; }));
  EXPECT_EQ(state()["screen"], "signin");
}

TEST_F(AccountFlowConcurrency, CancelledSignInNeverCompletes) {
  make(std::nullopt);
  controller->login();
  EXPECT_EQ(state()["screen"], "connecting");
  controller->cancel_login();
  EXPECT_EQ(state()["screen"], "signin");
  auto [port, st] = connect_params(opened.at(0));
  EXPECT_NE(svc.approve(port, st)["status"], 200);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state()["screen"], "signin");
  // A sign-in the user cancels ends without a message, unlike one that times out.
  EXPECT_EQ(state()["error"], nullptr);
  EXPECT_FALSE(store->token.has_value());
}

TEST_F(AccountFlow, FailedSaveKeepsTheTokenForThisRun) {
  make(std::nullopt);
  // The client keeps the token even though the store throws, so the workspaces still load. The
  // warning is polled for because the save may finish after the select screen appears.
  store->refuse_save = true;
  approve_on_open = true;
  controller->login();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  EXPECT_TRUE(controller->client()->token().has_value());
  EXPECT_TRUE(test::wait_for([&] {
    return log_text().find("WARNING norv_desktop.app: Oturum kalıcı olarak saklanamadı; yalnız bu açılış için "
                           "geçerli.\n") != std::string::npos;
  }));
}

// The desktop's keyring may ask the user something before it stores the new
// session (a password for a new keyring) and wait for the answer. The
// workspace list does not wait for it, and the window says what is waited
// for until the answer has come.
TEST_F(AccountFlowConcurrency, AKeyringThatAsksFirstHoldsNothingUpAndIsNamedWhileItAsks) {
  auto answer = std::make_shared<Event>();
  store->held = answer;
  // With no delay the notice does not have to be waited for separately.
  adjust = [](ControllerOptions& o) { o.keyring_notice_delay = 0; };
  make(std::nullopt);
  approve_on_open = true;
  controller->ready();
  controller->login();
  // All three conditions hold in one snapshot, which proves that the list was loaded while the
  // save was still blocked.
  ASSERT_TRUE(eventually([](const json& s) {
    return s["screen"] == "select" && s["workspaceCount"] == 25 && s["keyringWaiting"] == true;
  })) << state().dump();
  EXPECT_FALSE(store->stored().has_value());
  // Lets the save go on; without this its thread would keep waiting and the token would never be
  // stored.
  answer->set();
  ASSERT_TRUE(eventually([](const json& s) { return s["keyringWaiting"] == false; }));
  ASSERT_TRUE(test::wait_for([&] { return store->stored().has_value(); }));
  EXPECT_EQ(store->stored(), controller->client()->token());
  EXPECT_EQ(state()["screen"], "select");
}

TEST_F(AccountFlow, LogoutClearsTheSessionButKeepsTheSelection) {
  make(svc.issue_token({{"workspaces", {"ws-main"}}}));
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["workspaceReady"] == true; }));
  controller->logout();
  auto s = state();
  EXPECT_EQ(s["screen"], "signin");
  EXPECT_EQ(s["email"], nullptr);
  EXPECT_EQ(s["workspaces"], json::array());
  EXPECT_EQ(s["workspaceCount"], 0);
  EXPECT_EQ(s["workspaceId"], "ws-main");
  EXPECT_FALSE(store->token.has_value());
  EXPECT_EQ(controller->client()->token(), std::nullopt);
  auto calls = api_requests("/api/v1/auth/logout");
  ASSERT_EQ(calls.size(), 1u);
  // The logout request must go out while the client still has its token; clearing the token first
  // would send it without authorization.
  EXPECT_EQ(calls[0]["authorization"], true);
}

TEST_F(AccountFlow, LogoutWhoseKeychainDeleteIsRefusedWarnsAndStillSignsOut) {
  const std::string token = svc.issue_token();
  auto keychain = std::make_shared<test::FakeKeychain>();
  keychain->refuse_delete = true;
  adjust = [&](ControllerOptions& o) {
    // Runs inside make(), when the server address that forms part of the item's key is known and
    // before the controller loads its token. The store set here replaces the in-memory one, so the
    // token comes from the keychain.
    keychain->items[{"Norvane", o.server_url}] = token;
    o.tokens = make_token_store(System::macos, home.path() / "data", nullptr, keychain, o.server_url);
  };
  make(std::nullopt);
  ASSERT_EQ(controller->client()->token(), token);
  controller->logout();
  EXPECT_EQ(state()["screen"], "signin");
  EXPECT_EQ(controller->client()->token(), std::nullopt);
  // At least one attempt is required; the exact number of tries is left open.
  EXPECT_GE(keychain->deletes, 1);
  const std::string text = log_text();
  EXPECT_NE(text.find("WARNING norv_desktop.app: Saklı oturum silinemedi\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos);
}

TEST_F(AccountFlow, LogoutWithADeadTokenStillSignsOut) {
  make("dead-token");
  controller->logout();
  EXPECT_EQ(state()["screen"], "signin");
  // The service does not know this token, but a refusal during logout must not appear as an ended
  // session: the user asked to leave.
  EXPECT_EQ(state()["error"], nullptr);
  EXPECT_FALSE(store->token.has_value());
}

TEST_F(AccountFlow, WorkspaceListFailureShowsTheServiceTextOnTheSelectScreen) {
  make(svc.issue_token());
  controller->ready();
  ASSERT_TRUE(eventually([](const json& s) { return s["screen"] == "select"; }));
  // Added only after the first list has loaded, since ready() would otherwise run into the same
  // fault. A failed search must not sign the user out.
  svc.add_fault({{"method", "GET"}, {"path", "^/api/v1/workspaces$"}, {"action", "status"}, {"status", 500}});
  controller->search_workspaces("x");
  ASSERT_TRUE(eventually([](const json& s) { return s["error"] == "Sunucu hatası (deneme)."; }));
  EXPECT_EQ(state()["screen"], "select");
}

TEST_F(AccountFlow, OpenWebOpensTheServiceRoot) {
  // There is no session here, so the page must open without one, at the bare service address.
  make(std::nullopt);
  controller->open_web();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], svc.url());
}

}  // namespace
}  // namespace norv
