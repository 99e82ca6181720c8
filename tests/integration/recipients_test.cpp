// Recipients through the Controller against the development service: the
// picker's lists, ticks, limits and failures, the order of its loads, and a
// send with recipients from the list to the service.

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "devservice.hpp"
#include "base/log.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

using nlohmann::json;

// The stored token, in memory, so a test sees whether a sign-out cleared it.
class MemoryStore final : public TokenStore {
 public:
  explicit MemoryStore(std::string t) : token(std::move(t)) {}
  std::optional<std::string> load_token() override {
    std::lock_guard lock(mu);
    return token;
  }
  void save_token(const std::string& t) override {
    std::lock_guard lock(mu);
    token = t;
  }
  void clear_token() override {
    std::lock_guard lock(mu);
    token.reset();
  }
  // The tests' own view of the token, taken under the same lock the controller's calls use; it is
  // empty once clear_token has run.
  std::optional<std::string> stored() {
    std::lock_guard lock(mu);
    return token;
  }

 private:
  // Guards token, because the test body and the controller share one store and the controller also
  // works on background threads.
  std::mutex mu;
  std::optional<std::string> token;
};

// Gives each test its own service, folders, token store and controller, already signed in and
// standing on the select screen of ws-main. A test drives the controller's picker calls, waits
// with loaded(), then compares the snapshot, the recorded pushes and the requests the service
// noted.
class Recipients : public ::testing::Test {
 protected:
  // Shared with the controller's threads, which may outlive the test body.
  struct Recorder {
    // Held for each access to pushed: the controller may push from a background thread while a
    // test reads.
    std::mutex mu;
    // Snapshots in the order they arrived, so an index taken from the size separates what was
    // shown before a step from what was shown after it.
    std::vector<json> pushed;
  };

  void SetUp() override {
    // The log goes to this test's own folder, where log_text() reads it back. A failure here ends
    // SetUp before a controller exists.
    ASSERT_TRUE(log::setup(logs.path()));
    ControllerOptions o;
    o.server_url = svc.url();
    o.manifest_url = "";
    o.settings.system = System::other;
    o.settings.home = home.path();
    // Reports each variable as unset, so the settings do not depend on the environment of the
    // machine that runs the tests.
    o.settings.getenv = [](const std::string&) { return std::nullopt; };
    o.tokens = store;
    o.open_url = [](const std::string&) {};
    // Returns at once instead of waiting, and still reports a cancel that was set, so the tests
    // spend no time on pauses.
    o.uploader.sleeper = [](double, const Event& cancel) { return cancel.is_set(); };
    // A constant in place of a random factor keeps the runs alike.
    o.uploader.jitter = [] { return 1.0; };
    o.after_upload_delay = 0.01;
    controller = std::make_shared<Controller>(std::move(o));
    // The lambda holds its own share of the recorder. A push from a thread that outlives the
    // fixture therefore still writes to a live object, which capturing `this` would not ensure.
    controller->attach([rec = recorder](const json& snapshot) {
      std::lock_guard lock(rec->mu);
      rec->pushed.push_back(snapshot);
    });
    // Puts the state straight where a picker can be opened, without a sign-in or a workspace load.
    // The workspace id matters: with an empty one open_picker does nothing.
    controller->set({{"screen", "select"}, {"workspaceId", "ws-main"}, {"workspaceReady", true}});
  }
  // Replaces the recording action with an empty one, so that no later change of state is sent to
  // the recorder.
  void TearDown() override { controller->attach(Controller::PushAction()); }

  json state() const { return controller->snapshot(); }
  json picker() const { return state()["picker"]; }
  // The open picker once its load has ended.
  json loaded() {
    // Relies on the picker call before it having set loading before it returned; otherwise the
    // previous rows would pass for the new ones. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value, so after a timeout the caller still gets the picker as it
    // stands.
    EXPECT_TRUE(test::wait_for([&] {
      auto p = picker();
      return p.is_object() && p["loading"] == false;
    })) << state().dump();
    return picker();
  }
  // Hands out a copy, so that callers can walk through it without the lock while more snapshots
  // arrive.
  std::vector<json> pushes() {
    std::lock_guard lock(recorder->mu);
    return recorder->pushed;
  }
  // Requests whose path ends with tail, in the service's order, so back() is the latest one.
  std::vector<json> requests_to(const std::string& tail) {
    std::vector<json> out;
    for (const auto& r : svc.requests()) {
      std::string path = r["path"];
      // The length is compared first because the subtraction is unsigned and would wrap for a path
      // shorter than tail. For "/api/v1/workspaces/ws-main/teams" (32 characters) and "/teams" (6)
      // the comparison starts at 26.
      if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }
  static std::vector<std::string> keys_of(const json& items) {
    std::vector<std::string> keys;
    for (const auto& i : items) keys.push_back(i["key"]);
    return keys;
  }
  // Returns a reference into the picker passed in, so the caller must keep that value in a
  // variable for as long as it uses the row.
  static const json& item(const json& picker, const std::string& key) {
    for (const auto& i : picker["items"]) {
      if (i["key"] == key) return i;
    }
    // Static, so that the reference returned for a missing key stays valid after the call; the
    // test is marked as failed on the next line.
    static const json none;
    ADD_FAILURE() << key << " is not among " << picker["items"].dump();
    return none;
  }
  // Waits until every background thread of the controller has ended (each
  // holds a share of it while it runs): the answers it waited for were applied
  // or ignored by then, so what must not happen can be looked for.
  bool settled() {
    // The one share left is the fixture's own member. A test that kept a second copy of the
    // pointer would make this wait run out.
    return test::wait_for([&] { return controller.use_count() == 1; });
  }
  std::string log_text() {
    // Brings lines not yet written into the file before it is read.
    log::flush();
    return test::read_file(logs.path() / "desktop.log");
  }

  // Declared first on purpose: the store below asks it for a token while the members are being
  // built, and members are destroyed in reverse order, so the service goes last, after the
  // fixture's share of the controller.
  test::DevService svc;
  test::TempDir home;
  test::TempDir logs;
  test::TempDir files;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>(svc.issue_token());
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Controller> controller;
};

// Where answers of several loads race; also run under ThreadSanitizer.
class RecipientsConcurrency : public Recipients {};

// Takes each kind through page 1, page 2 and a page past the end, then checks that exactly these
// three requests were made and with which parameters.
TEST_F(Recipients, EachListIsPagedWithItsTextsAndItsRequest) {
  struct Case {
    std::string kind, title, path;
    // The one parameter that differs between the lists; it is merged with page and limit to form
    // the whole expected query.
    json last_param;
    int count, page_count;
    std::string first_primary, first_secondary;
  };
  const std::vector<Case> cases = {
      {"TEAM", "Takımlardan seç", "/api/v1/workspaces/ws-main/teams", {{"status", "ACTIVE"}}, 25, 2, "Tasarım",
       "9 üye"},
      {"USER", "Üyelerden seç", "/api/v1/workspaces/ws-main/members", {{"status", "ACTIVE"}}, 24, 2, "Ayşe Yılmaz",
       "uye1@example.com"},
      {"RECENT", "Son gönderilenlerden seç", "/api/v1/workspaces/ws-main/contacts/recent", {{"registered", "ALL"}},
       26, 2, "Mehmet Yılmaz", "uye2@example.com \u00B7 Kayıtlı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The count of three requests below is per kind, so those of the previous round must go.
    svc.clear_requests();
    // The first page is held, so that the picker can be read while it loads.
    test::HeldRequests first_page(svc, {{"path", "^" + c.path + "$"}, {"action", "delay_reply"}});
    // From the second round on, the picker of the previous kind is still open. Opening another
    // replaces it, so the old rows must be gone while the new list loads.
    controller->open_picker(c.kind);
    // Once the service has caught the request, the load is certain to be under way and cannot end
    // before release().
    ASSERT_TRUE(first_page.wait_fired());
    EXPECT_EQ(picker()["loading"], true);
    EXPECT_EQ(picker()["items"], json::array());
    first_page.release();
    json p = loaded();
    EXPECT_EQ(p["kind"], c.kind);
    EXPECT_EQ(p["title"], c.title);
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["count"], c.count);
    EXPECT_EQ(p["pageCount"], c.page_count);
    EXPECT_EQ(p["page"], 1);
    ASSERT_EQ(p["items"].size(), 20u);
    EXPECT_EQ(p["items"][0]["primary"], c.first_primary);
    EXPECT_EQ(p["items"][0]["secondary"], c.first_secondary);

    // A page given as text works like a number.
    controller->picker_page("2");
    p = loaded();
    EXPECT_EQ(p["page"], 2);
    // Pages hold 20 rows, so page 2 has the rest: 25 - 20 = 5 teams, 4 members or 6 recent
    // contacts.
    EXPECT_EQ(p["items"].size(), static_cast<std::size_t>(c.count - 20));
    controller->picker_page(9);  // beyond the last page: no rows
    p = loaded();
    EXPECT_EQ(p["items"], json::array());
    EXPECT_EQ(p["pageCount"], c.page_count);

    auto calls = svc.requests();
    ASSERT_EQ(calls.size(), 3u);
    json params = {{"page", "1"}, {"limit", "20"}};
    params.update(c.last_param);
    EXPECT_EQ(calls[0]["path"], c.path);
    EXPECT_EQ(calls[0]["params"], params);
    EXPECT_EQ(calls[0]["authorization"], true);
    EXPECT_EQ(calls[1]["params"]["page"], "2");
    EXPECT_EQ(calls[2]["params"]["page"], "9");
  }
}

TEST_F(Recipients, SearchAndPageValuesThatAreUsedOrIgnored) {
  controller->open_picker("TEAM");
  loaded();
  // 150 characters: 2 spaces, 98 x and 50 y. The first 100 are the spaces and the x, and trimming
  // leaves 98 x. Trimming before the cut would let two y through, so the expected query also
  // proves the order of the two steps.
  std::string long_query = "  " + std::string(98, 'x') + std::string(50, 'y');
  controller->picker_search(long_query);  // cut to 100 characters, then trimmed
  json p = loaded();
  EXPECT_EQ(p["query"], std::string(98, 'x'));
  EXPECT_EQ(p["count"], 0);
  // An empty result still counts as one page.
  EXPECT_EQ(p["pageCount"], 1);
  EXPECT_EQ(requests_to("/teams").back()["params"]["q"], std::string(98, 'x'));

  controller->picker_search(" Satış ");
  p = loaded();
  EXPECT_EQ(p["query"], "Satış");
  EXPECT_EQ(keys_of(p["items"]), std::vector<std::string>{"team:team-3"});

  struct Case {
    json value;
    int page;  // 0: ignored, no load
  };
  // Numbers below 1 become 1, text is trimmed, and a fraction is cut off rather than rounded (2.9
  // gives 2). Text that is not wholly a number, empty text, null and an array are ignored.
  for (const auto& c : std::vector<Case>{{0, 1}, {-3, 1}, {" 2 ", 2}, {2.9, 2}, {"2a", 0}, {"", 0}, {nullptr, 0},
                                         {json::array({1}), 0}}) {
    SCOPED_TRACE(c.value.dump());
    // Starts each case from page 3, a page that no case asks for, so an ignored value can be told
    // from one that was used. The query has a single match, yet the page number is kept even past
    // the last page.
    controller->picker_page(3);
    loaded();
    auto before = svc.requests().size();
    controller->picker_page(c.value);
    // For an ignored value nothing is loading, so this returns at once with the unchanged picker.
    p = loaded();
    if (c.page == 0) {
      EXPECT_EQ(p["page"], 3);
      EXPECT_EQ(svc.requests().size(), before);
    } else {
      EXPECT_EQ(p["page"], c.page);
      EXPECT_EQ(requests_to("/teams").back()["params"]["page"], std::to_string(c.page));
      EXPECT_EQ(requests_to("/teams").back()["params"]["q"], "Satış") << "a page change keeps the query";
    }
  }
}

TEST_F(Recipients, TicksAreKeptAcrossPagesAndSearchesAndAddedInTheirOrder) {
  controller->open_picker("USER");
  loaded();
  controller->picker_toggle("user-3", true);  // not a key: nothing
  controller->picker_toggle("user:user-3", true);
  controller->picker_toggle("user:user-5", true);
  controller->picker_toggle("user:user-5", false);
  controller->picker_toggle("user:user-9", true);
  controller->picker_toggle("user:user-9", true);  // ticked already: keeps its place
  controller->picker_page(2);
  json p = loaded();
  // user-3 and user-9 are left: user-5 was unticked again, and the second tick on user-9 did not
  // count twice.
  EXPECT_EQ(p["selectedCount"], 2);
  controller->picker_toggle("user:user-22", true);
  controller->picker_toggle("user:user-3", false);  // not on this page: nothing
  controller->picker_search("Selin");
  p = loaded();
  EXPECT_EQ(p["selectedCount"], 3);
  // The total is the weight already in the list plus that of the ticks, here 0 + 3.
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(item(p, "user:user-7")["selected"], false);
  // Not waited for: the search that follows starts a newer load, and only the newest load's answer
  // is shown.
  controller->picker_page(1);
  controller->picker_search("");
  p = loaded();
  EXPECT_EQ(item(p, "user:user-3")["selected"], true);
  EXPECT_EQ(item(p, "user:user-9")["selected"], true);
  EXPECT_EQ(item(p, "user:user-5")["selected"], false);

  // Moves the ticks into the recipients and closes the picker, all before the call returns, so the
  // state can be read without waiting.
  controller->picker_confirm();
  json s = state();
  EXPECT_EQ(s["picker"], nullptr);
  // The order is that of the first tick, not of pages or searches. user-22 was ticked last, on
  // page 2.
  EXPECT_EQ(s["recipients"], (json{{{"key", "user:user-3"}, {"label", "Zeynep Yılmaz <uye3@example.com>"}},
                                    {{"key", "user:user-9"}, {"label", "Ayşe Demir <uye9@example.com>"}},
                                    {{"key", "user:user-22"}, {"label", "Burak Şahin <uye22@example.com>"}}}));
  EXPECT_EQ(s["recipientWeight"], 3);

  // Open again: the rows in the list are shown added and cannot be ticked;
  // ticking the whole page passes them by.
  controller->open_picker("USER");
  p = loaded();
  // A newly opened picker starts without ticks; rows confirmed earlier show as added, not as
  // selected.
  EXPECT_EQ(p["selectedCount"], 0);
  EXPECT_EQ(item(p, "user:user-3")["added"], true);
  EXPECT_EQ(item(p, "user:user-3")["disabled"], true);
  controller->picker_toggle("user:user-3", true);
  controller->picker_toggle_page(true);
  p = picker();
  // The page has 20 rows, and user-3 and user-9 are already in the list, which leaves 18. With the
  // 3 recipients in the list the total below is 21.
  EXPECT_EQ(p["selectedCount"], 18);
  EXPECT_EQ(item(p, "user:user-3")["selected"], false);
  EXPECT_EQ(p["total"], 21);
  controller->picker_toggle_page(false);
  EXPECT_EQ(picker()["selectedCount"], 0);
  controller->picker_confirm();  // nothing ticked: stays open
  EXPECT_TRUE(picker().is_object());
  controller->picker_close();
  EXPECT_EQ(picker(), nullptr);
  EXPECT_EQ(state()["recipientWeight"], 3);
}

TEST_F(Recipients, TeamsWeighTheirMembersAndATeamOfNoneIsDisabled) {
  controller->open_picker("TEAM");
  controller->picker_search("Boş");
  json p = loaded();
  ASSERT_EQ(p["items"].size(), 1u);
  EXPECT_EQ(p["items"][0], (json{{"key", "team:team-23"}, {"primary", "Boş Takım"}, {"secondary", "0 üye"},
                                 {"disabled", true}, {"added", false}, {"selected", false}}));
  // Neither a tick on the row itself nor one on the whole page may select a disabled row.
  controller->picker_toggle("team:team-23", true);
  controller->picker_toggle_page(true);
  EXPECT_EQ(picker()["selectedCount"], 0);

  controller->picker_search("Saha");
  loaded();
  controller->picker_toggle("team:team-25", true);
  // A team weighs as many as its members, so a single tick brings 60.
  EXPECT_EQ(picker()["total"], 60);
  controller->picker_confirm();
  EXPECT_EQ(state()["recipients"], (json{{{"key", "team:team-25"}, {"label", "Takım: Saha Ekibi (60)"}}}));
  EXPECT_EQ(state()["recipientWeight"], 60);
}

// The 50 addresses are accepted, and the team would bring the total to 50 + 60 = 110. The picker
// then reports overLimit, and a confirm must leave the list and the open picker as they were.
TEST_F(Recipients, FiftyRecipientsAndATeamOfSixtyAreRefusedWithTheLimit) {
  for (int i = 1; i <= 50; ++i) {
    // An empty result means the address was taken; otherwise add_email returns a value.
    ASSERT_EQ(controller->add_email("kisi" + std::to_string(i) + "@example.com"), std::nullopt);
  }
  controller->open_picker("TEAM");
  controller->picker_search("Saha");
  loaded();
  // The load's own render may still be on its way; the count below starts after it.
  ASSERT_TRUE(test::wait_for([&] {
    auto all = pushes();
    return !all.empty() && all.back() == state();
  }));
  controller->picker_toggle("team:team-25", true);
  json p = picker();
  EXPECT_EQ(p["total"], 110);
  EXPECT_EQ(p["overLimit"], true);
  // Taken after the tick, so that the tick's own render is not mistaken for one caused by the
  // confirm.
  auto before = pushes().size();
  controller->picker_confirm();
  EXPECT_EQ(pushes().size(), before) << "a refused confirm renders nothing";
  EXPECT_TRUE(picker().is_object());
  EXPECT_EQ(state()["recipientWeight"], 50);
  EXPECT_EQ(state()["recipients"].size(), 50u);
  controller->picker_toggle("team:team-25", false);
  EXPECT_EQ(picker()["overLimit"], false);
  EXPECT_EQ(picker()["total"], 50);
}

TEST_F(Recipients, ListRefusedWith401ShowsTheFeatureTextAndKeepsTheSession) {
  // Limited to one request, so that the second load in this test gets a normal answer.
  svc.add_fault({{"path", "/members$"}, {"action", "unauthorized"}, {"count", 1}});
  std::string token = *store->stored();
  controller->open_picker("USER");
  json p = loaded();
  EXPECT_EQ(p["error"], FEATURE_UNAVAILABLE);
  EXPECT_EQ(p["items"], json::array());
  json s = state();
  EXPECT_EQ(s["screen"], "select");
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(store->stored(), token);
  EXPECT_EQ(controller->client()->token(), token);
  // loaded() returns as soon as the picker is updated, while the load's thread may still be
  // running. Checking again after it has ended would catch a sign-out that came late.
  ASSERT_TRUE(settled());
  EXPECT_EQ(state()["screen"], "select");
  EXPECT_EQ(state()["error"], nullptr);
  EXPECT_EQ(store->stored(), token);
  // The next load works and clears the error.
  controller->picker_search("");
  p = loaded();
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["items"].size(), 20u);
}

TEST_F(Recipients, FailedLoadShowsItsTextOverThePreviousRows) {
  controller->open_picker("RECENT");
  json first = loaded();
  svc.add_fault({{"path", "/contacts/recent$"}, {"action", "status"}, {"status", 503}});
  // The load fails, so the rows and the count of page 1 must stay.
  controller->picker_page(2);
  json p = loaded();
  EXPECT_EQ(p["error"], "Sunucu hatası (deneme).");
  EXPECT_EQ(p["items"], first["items"]);
  EXPECT_EQ(p["count"], first["count"]);
  // Rows still shown can be ticked; the error stays until the next load.
  controller->picker_toggle("email:ortak@firma.example", true);
  EXPECT_EQ(picker()["selectedCount"], 1);
  EXPECT_EQ(picker()["error"], "Sunucu hatası (deneme).");

  svc.add_fault({{"path", "/contacts/recent$"}, {"action", "drop"}});
  controller->picker_page(2);
  EXPECT_EQ(loaded()["error"], NETWORK_MESSAGE);

  // A small answer nested 100 000 levels deep is refused as unreadable.
  const std::string deep =
      R"({"isSuccess":true,"data":{"items":)" + test::nested_arrays(test::HOSTILE_DEPTH) + R"(,"count":1}})";
  svc.add_fault({{"path", "/contacts/recent$"}, {"action", "status"}, {"status", 200}, {"body", deep}});
  controller->picker_page(2);
  json deep_load = loaded();
  // The status was 200, so the failure comes from the body alone; the text still names the status.
  EXPECT_EQ(deep_load["error"], "Sunucudan beklenmeyen yanıt geldi (HTTP 200).");
  EXPECT_EQ(deep_load["items"].size(), first["items"].size()) << "the previous rows stay";
}

TEST_F(Recipients, UnreadableListAnswerEndsTheLoadWithTheUnexpectedText) {
  // In turn: data that is an array, data that is null, a row without an id, a row that is not an
  // object, and a count that is text. Each is valid JSON with isSuccess true, so only the reading
  // of the list can refuse it.
  const std::vector<json> bodies = {
      {{"isSuccess", true}, {"data", json::array({1, 2})}},
      {{"isSuccess", true}, {"data", nullptr}},
      {{"isSuccess", true}, {"data", {{"items", {{{"name", "Kimliksiz"}, {"memberCount", 3}}}}, {"count", 1}}}},
      {{"isSuccess", true}, {"data", {{"items", {{"team-1"}}}, {"count", 1}}}},
      {{"isSuccess", true}, {"data", {{"items", json::array()}, {"count", "çok"}}}},
  };
  controller->open_picker("TEAM");
  json good = loaded();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    svc.add_fault({{"path", "/teams$"}, {"action", "status"}, {"status", 200}, {"body", body}});
    controller->picker_page(2);
    json p = loaded();
    EXPECT_EQ(p["error"], UNEXPECTED);
    EXPECT_EQ(p["items"], good["items"]) << "the previous rows stay";
  }
  std::string text = log_text();
  // The line break in the searched text requires the log line to end right after the message, so
  // no detail of the answer may follow it there.
  EXPECT_NE(text.find("ERROR norv_desktop.app: Alıcı listesi okunamadı\n"), std::string::npos) << text;
}

TEST_F(Recipients, PickerNeedsAKnownKindAndAWorkspace) {
  auto before = pushes().size();
  // Kinds are compared exactly: "team" is not "TEAM".
  controller->open_picker("team");
  controller->open_picker("");
  controller->set({{"workspaceId", ""}});
  controller->open_picker("TEAM");
  EXPECT_EQ(picker(), nullptr);
  EXPECT_EQ(pushes().size(), before + 1) << "only the set rendered";
  // The refusal comes before any request is made.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Recipients, AnotherWorkspaceOrANewSendEmptiesTheList) {
  ASSERT_EQ(controller->add_email("a@example.com"), std::nullopt);
  controller->open_picker("TEAM");
  loaded();
  controller->select_workspace("ws-04");
  json s = state();
  EXPECT_EQ(s["recipients"], json::array());
  EXPECT_EQ(s["recipientWeight"], 0);
  EXPECT_EQ(s["picker"], nullptr) << "a picker of the old workspace is closed";

  ASSERT_EQ(controller->add_email("b@example.com"), std::nullopt);
  controller->select_workspace("ws-04");  // the same one again keeps them
  EXPECT_EQ(state()["recipientWeight"], 1);
  controller->reset();
  EXPECT_EQ(state()["recipients"], json::array());
  EXPECT_EQ(state()["recipientWeight"], 0);
}

TEST_F(Recipients, SignOutClosesThePicker) {
  controller->open_picker("USER");
  loaded();
  // A 401 on any call with the session check ends the sign-in.
  svc.add_fault({{"path", "^/api/v1/workspaces$"}, {"action", "unauthorized"}});
  // Unlike a 401 on a picker list, which only shows a text in the picker, a 401 here ends the
  // session. The change comes from a background thread, hence the wait.
  controller->search_workspaces("x");
  ASSERT_TRUE(test::wait_for([&] { return state()["screen"] == "signin"; }));
  EXPECT_EQ(picker(), nullptr) << "no picker of the old session comes back after the next sign-in";
}

TEST_F(RecipientsConcurrency, OfTwoQuickSearchesOnlyTheSecondAnswerIsShown) {
  // The service holds both answers until both searches were made, then lets
  // them go one after the other in the case's order.
  struct Case {
    const char* what;
    bool first_late;
  };
  // The rows must be those of the second search in both orders: a late first answer must not
  // replace them, and an early one must not be shown in the meantime.
  for (const Case& c : {Case{"first answer late", true}, Case{"second answer late", false}}) {
    SCOPED_TRACE(c.what);
    controller->open_picker("TEAM");
    loaded();
    svc.clear_requests();
    auto from = pushes().size();
    test::HeldRequests first(svc, {{"path", "/teams$"}, {"action", "delay_reply"}});
    controller->picker_search("Pazarlama");
    ASSERT_TRUE(first.wait_fired());
    // Both holds match the same path, so this one is set up only after the first has caught its
    // request; that way each hold belongs to a known search.
    test::HeldRequests second(svc, {{"path", "/teams$"}, {"action", "delay_reply"}});
    controller->picker_search("Satış");
    ASSERT_TRUE(second.wait_fired());
    (c.first_late ? second : first).release();
    // The service notes a held request only when its reply goes out, so a count of 1 shows that
    // the first released answer has left before the other is let go.
    ASSERT_TRUE(test::wait_for([&] { return requests_to("/teams").size() == 1; }));
    (c.first_late ? first : second).release();
    ASSERT_TRUE(test::wait_for([&] { return requests_to("/teams").size() == 2; }));
    json p = loaded();
    EXPECT_EQ(keys_of(p["items"]), std::vector<std::string>{"team:team-3"});
    // The rows are looked at once more after both threads have ended, in case the older answer is
    // applied last.
    ASSERT_TRUE(settled());
    EXPECT_EQ(keys_of(picker()["items"]), std::vector<std::string>{"team:team-3"});
    // The first load's rows (all teams, Pazarlama among them) may be pushed after
    // `from` was taken: only what was shown for a search counts.
    auto all = pushes();
    for (auto i = from; i < all.size(); ++i) {
      const json& shown = all[i]["picker"];
      if (shown["query"] == "") continue;
      for (const auto& row : shown["items"]) EXPECT_NE(row["primary"], "Pazarlama") << shown.dump();
    }
    // Removes the holds' faults, so that the next round's opening load is not caught by one of
    // them.
    svc.clear_faults();
    controller->picker_close();
  }
}

TEST_F(RecipientsConcurrency, ClosingWhileAPageLoadsShowsNothingLate) {
  test::HeldRequests page(svc, {{"path", "/members$"}, {"action", "delay_reply"}});
  controller->open_picker("USER");
  // Loading is set by open_picker itself, before the service has answered.
  EXPECT_EQ(picker()["loading"], true);
  controller->picker_close();
  EXPECT_EQ(picker(), nullptr);
  // Taken after the close, so each snapshot from here on must be without a picker.
  auto from = pushes().size();
  ASSERT_TRUE(page.wait_fired());
  page.release();
  // The load's thread has ended, so its answer was read and dropped.
  ASSERT_TRUE(settled());
  // Shows that a request was really made, so there was an answer to drop.
  EXPECT_EQ(requests_to("/members").size(), 1u);
  EXPECT_EQ(picker(), nullptr);
  auto all = pushes();
  for (auto i = from; i < all.size(); ++i) EXPECT_EQ(all[i]["picker"], nullptr);
}

TEST_F(RecipientsConcurrency, TicksFromSeveralBridgeThreadsAreAllKept) {
  controller->open_picker("RECENT");
  json p = loaded();
  auto keys = keys_of(p["items"]);
  ASSERT_EQ(keys.size(), 20u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every fourth row from its own start: 0, 4, 8, 12, 16 for t = 0, and 1,
      // 5, 9, 13, 17 for t = 1. Together they tick each of the 20 rows once, and an update lost
      // between threads would lower the count.
      for (int i = t; i < 20; i += 4) controller->picker_toggle(keys[i], true);
      controller->add_email("paralel" + std::to_string(t) + "@example.com");
    });
  }
  for (auto& th : threads) th.join();
  p = picker();
  EXPECT_EQ(p["selectedCount"], 20);
  // 20 ticks plus the 4 addresses typed by the threads.
  EXPECT_EQ(p["total"], 24);
  controller->picker_confirm();
  EXPECT_EQ(state()["recipientWeight"], 24);
}

TEST_F(RecipientsConcurrency, SendWithRecipientsGivesTheServiceTheListInOrder) {
  std::string path = files.write("teklif.pdf", std::string(70000, 't')).string();
  controller->add_paths({path});
  // The space and the semicolon around the address are dropped, while its capitals are kept, as
  // the request body below shows.
  ASSERT_EQ(controller->add_email(" Deniz.Kaya@Example.com;"), std::nullopt);
  ASSERT_EQ(controller->add_email("ortak@firma.example"), std::nullopt);
  controller->open_picker("TEAM");
  controller->picker_search("Tasarım");
  loaded();
  controller->picker_toggle("team:team-1", true);
  controller->picker_confirm();
  controller->open_picker("RECENT");
  json p = loaded();
  // The contact "Ortak Firma" is the typed address: recognised by its key.
  EXPECT_EQ(item(p, "email:ortak@firma.example")["added"], true);
  controller->picker_toggle("user:user-2", true);
  controller->picker_confirm();
  // Two typed addresses, the 9 members of team-1 and one user: 2 + 9 + 1 = 12.
  ASSERT_EQ(state()["recipientWeight"], 12);

  controller->start();
  // Relies on start() having marked the upload as running before it returns; otherwise the wait
  // would end before the send began.
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  json s = state();
  ASSERT_EQ(s["screen"], "done") << s.dump();
  EXPECT_EQ(s["url"], nullptr);
  // Counts the entries of the list, not their weight: 4, although together they reach 12.
  EXPECT_EQ(s["sentTo"], 4);
  EXPECT_EQ(s["title"], "teklif.pdf");

  auto calls = requests_to("/recipients");
  ASSERT_EQ(calls.size(), 1u);
  // Typed addresses and ticks from both pickers stand in the order they were added. Teams and
  // users are sent by id alone, without the label or weight the list shows.
  const json expected = {{{"type", "EMAIL"}, {"email", "Deniz.Kaya@Example.com"}},
                         {{"type", "EMAIL"}, {"email", "ortak@firma.example"}},
                         {{"type", "TEAM"}, {"teamId", "team-1"}},
                         {{"type", "USER"}, {"userId", "user-2"}}};
  EXPECT_EQ(calls[0]["body"], (json{{"recipients", expected}, {"passwordMode", "NONE"}, {"sendEmail", true}}));
  // The transfer's id is the part of the path before "/recipients". The first cut turns
  // ".../T1/recipients" into ".../T1", the second leaves "T1".
  std::string transfer = calls[0]["path"].get<std::string>();
  transfer = transfer.substr(0, transfer.rfind('/'));
  transfer = transfer.substr(transfer.rfind('/') + 1);
  EXPECT_EQ(svc.transfer(transfer)["recipients"], expected);
  EXPECT_EQ(svc.transfer(transfer)["published"], true);
  // A send to recipients asks for no public link, which is also why url is null above.
  EXPECT_TRUE(requests_to("/public-share").empty());
}

TEST_F(RecipientsConcurrency, RecipientsRefusedWith401EndTheSendButNotTheSession) {
  std::string path = files.write("a.txt", "abc").string();
  controller->add_paths({path});
  ASSERT_EQ(controller->add_email("a@example.com"), std::nullopt);
  svc.add_fault({{"path", "/recipients$"}, {"action", "unauthorized"}});
  std::string token = *store->stored();
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  json s = state();
  // The screen stays on the upload with the error, not on the sign-in, and no retry is offered.
  EXPECT_EQ(s["screen"], "uploading");
  EXPECT_EQ(s["error"], FEATURE_UNAVAILABLE);
  EXPECT_EQ(s["canRetry"], false);
  EXPECT_EQ(store->stored(), token);
  EXPECT_EQ(controller->client()->token(), token);
  EXPECT_TRUE(requests_to("/upload-sessions").empty()) << "no file is sent before the recipients are taken";
}

}  // namespace
}  // namespace norv
