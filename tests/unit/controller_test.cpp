/*
 * Checks the Controller's general behaviour: its complete starting state, how prefs, platform and
 * server address alter it, which renders are held back, what set touches, and that a Bridge call
 * ends up in the state. The fixture's make builds an offline Controller that reads its time from a
 * variable the test sets, and stores each push. The last test has two threads save different prefs
 * keys through one Controller, then reads the file back.
 */
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

// A Controller offline, with a hand-set monotonic clock and a recording push.
class ControllerTest : public ::testing::Test {
 protected:
  // adjust runs after the offline defaults are in place and before construction, so it can replace
  // any option and still prepare files the Controller reads as it starts.
  std::shared_ptr<Controller> make(std::function<void(ControllerOptions&)> adjust = {}) {
    auto o = test::offline_controller_options(home.path());
    // Time moves only when a test assigns now, so the throttle can be checked to the hundredth of
    // a second without sleeping.
    o.clock.monotonic = [this] { return now.load(); };
    if (adjust) adjust(o);
    auto c = std::make_shared<Controller>(std::move(o));
    c->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      pushes.push_back(s);
    });
    return c;
  }
  std::vector<Json> pushed() {
    std::lock_guard lock(mutex);
    return pushes;
  }
  test::TempDir home;
  std::atomic<double> now{1000.0};
  std::mutex mutex;
  std::vector<Json> pushes;
};

TEST_F(ControllerTest, EveryInitialValue) {
  auto c = make();
  // The whole object is compared, so a key added to the state or dropped from it fails here until
  // this list is changed too.
  const Json expected = {
      {"screen", "loading"},
      {"server", "norvane.test"},
      {"platform", "windows"},
      {"email", nullptr},
      {"workspaces", Json::array()},
      {"workspaceCount", 0},
      {"workspaceQuery", ""},
      {"workspaceId", ""},
      {"workspaceName", nullptr},
      {"soleWorkspace", false},
      {"storageBlocked", false},
      {"workspaceReady", false},
      {"files", Json::array()},
      {"filesTotal", "0 B"},
      {"skipped", Json::array()},
      {"days", 30},
      {"expiryOptions", {7, 14, 30, 60, 90}},
      {"progress", nullptr},
      {"error", nullptr},
      {"canRetry", false},
      {"journalFailed", false},
      {"url", nullptr},
      {"title", nullptr},
      {"queued", 0},
      {"recipients", Json::array()},
      {"recipientWeight", 0},
      {"maxRecipients", 100},
      {"picker", nullptr},
      {"sentTo", 0},
      {"update", nullptr},
      {"appVersion", "1.0.7"},
      {"resume", nullptr},
      {"settings", {{"speedLimit", nullptr}, {"defaultDays", 30}, {"notifications", true}}},
      {"history", Json::array()},
      {"paused", false},
      {"keyringWaiting", false},
  };
  EXPECT_EQ(c->snapshot(), expected);
  EXPECT_TRUE(pushed().empty()) << "nothing is rendered during construction";
}

TEST_F(ControllerTest, InitialValuesThatDependOnTheSurroundings) {
  struct Case {
    std::string prefs;
    System system;
    std::string server_url;
    std::string workspace_id, platform, server;
  };
  // A workspaceId counts only as a text inside an object: 42, a bare array and a file starting
  // with a byte order mark all give "". The server is shown without scheme and port and in lower
  // case. System::other shows as "windows"; only macos gives "mac".
  const std::vector<Case> cases = {
      {R"({"workspaceId": "w-1", "other": 1})", System::macos, "https://Files.Example.COM:8443", "w-1", "mac",
       "files.example.com"},
      {R"({"workspaceId": ""})", System::windows, "http://127.0.0.1:5000", "", "windows", "127.0.0.1"},
      {R"({"workspaceId": 42})", System::other, "http://localhost", "", "windows", "localhost"},
      {R"(["w-1"])", System::other, "https://norvane.test", "", "windows", "norvane.test"},
      {"\xEF\xBB\xBF{\"workspaceId\": \"w-1\"}", System::other, "https://norvane.test", "", "windows",
       "norvane.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    auto controller = make([&](ControllerOptions& o) {
      // Set before data_dir is called below, so the file is placed using the same settings the
      // Controller will get.
      o.settings.system = c.system;
      o.server_url = c.server_url;
      // Binary mode keeps the bytes as written, and the temporary stream closes here, before the
      // Controller is built.
      std::ofstream(settings::data_dir(o.settings) / "prefs.json", std::ios::binary) << c.prefs;
    });
    auto state = controller->snapshot();
    EXPECT_EQ(state["workspaceId"], c.workspace_id);
    EXPECT_EQ(state["platform"], c.platform);
    EXPECT_EQ(state["server"], c.server);
  }
}

TEST_F(ControllerTest, ProgressRendersAreThrottledForcedOnesAreNot) {
  auto c = make();
  c->render();             // t = 1000.00: forced, sent
  now = 1000.10;
  c->render(false);        // 0.10 s after a push: dropped
  c->render(true);         // forced: sent, and counts as the last push
  now = 1000.24;
  c->render(false);        // 0.14 s after the forced one: dropped
  now = 1000.26;
  c->render(false);        // 0.16 s: sent
  now = 1000.30;
  c->set({{"error", "x"}});  // set always renders
  // The four are those at 1000.00, 1000.10, 1000.26 and 1000.30. The two dropped renders are not
  // made up for, and the limit lies between 0.14 and 0.16 seconds.
  EXPECT_EQ(pushed().size(), 4u);
}

TEST_F(ControllerTest, SetChangesOnlyTheNamedKeysAndPushesACopy) {
  auto c = make();
  c->set({{"screen", "select"}, {"email", "ayşe@example.com"}});
  ASSERT_EQ(pushed().size(), 1u);
  Json first = pushed()[0];
  EXPECT_EQ(first["screen"], "select");
  EXPECT_EQ(first["email"], "ayşe@example.com");
  Json rest = first;
  rest.erase("screen");
  rest.erase("email");
  // A fresh Controller supplies the untouched values. It is attached to the same pushes list, but
  // a snapshot renders nothing, so pushed()[1] below is still the second push of c.
  Json before = make()->snapshot();
  before.erase("screen");
  before.erase("email");
  EXPECT_EQ(rest, before);

  c->set({{"screen", "done"}});
  EXPECT_EQ(pushed()[0]["screen"], "select") << "an earlier snapshot shares nothing with the state";
  // The second set did not name the email, so it carries over from the first.
  EXPECT_EQ(pushed()[1]["email"], "ayşe@example.com");
}

TEST_F(ControllerTest, BridgeReachesTheController) {
  auto c = make();
  auto file = home.write("docs/rapor.pdf", "pdf bytes");
  Bridge bridge(c);
  auto window = std::make_shared<test::FakeWindow>();
  // The fake window answers the file dialog with this path, so pick_files runs through without a
  // user. The window has to be set before the call that needs it.
  window->dialog_paths = {file.string()};
  bridge.set_window(window);
  bridge.call("pick_files", Json::array());
  auto files = c->snapshot()["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "rapor.pdf");
}

// The send's workspace and the update attempt are written from different
// threads; each writer loads, changes one key and saves the whole file.
TEST(ControllerPrefsConcurrency, WritersOfDifferentKeysNeverLoseEachOthersKey) {
  test::TempDir home;
  auto options = test::offline_controller_options(home.path());
  // Copied before options is moved into the Controller, because the test needs it to read the file
  // at the end.
  auto context = options.settings;
  auto controller = std::make_shared<Controller>(std::move(options));
  constexpr int rounds = 300;
  std::thread workspace([&] {
    // The loop includes rounds, so the last value written is "ws-300". Unless loading, changing
    // and saving happen as one step, this thread could save a copy loaded before the other's write
    // and so undo it.
    for (int i = 0; i <= rounds; ++i) controller->set_pref("workspaceId", "ws-" + std::to_string(i));
  });
  std::thread attempt([&] {
    for (int i = 0; i <= rounds; ++i) controller->set_pref("updateAttempt", Json{{"version", std::to_string(i)}});
  });
  // Both writers must be done before the file is read, or the last values might not be there yet.
  workspace.join();
  attempt.join();
  Json prefs = settings::load_prefs(context);
  // A lost key would come back as null through the default and fail the comparison, with the whole
  // file printed.
  EXPECT_EQ(prefs.value("workspaceId", Json()), "ws-" + std::to_string(rounds)) << prefs.dump();
  EXPECT_EQ(prefs.value("updateAttempt", Json()), (Json{{"version", std::to_string(rounds)}})) << prefs.dump();
}

}  // namespace
}  // namespace norv
