#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"
#include "window_run.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// The window run with a fake window and an environment of its own.
class WindowRunTest : public ::testing::Test {
 protected:
  WindowRunOptions options() {
    WindowRunOptions o;
    o.settings = test::offline_controller_options(home.path()).settings;
    o.settings.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    o.ensure_webview2 = [] { return true; };
    o.create_window = [this](const WindowOptions& wo, BridgeCall call) {
      created = wo;
      bridge = std::move(call);
      return window;
    };
    o.serve = [this](int listener, PathsHandler handler) {
      served_listener = listener;
      hand_off = std::move(handler);
    };
    o.configure_controller = [this](ControllerOptions& c) {
      auto offline = test::offline_controller_options(home.path());
      c.tokens = offline.tokens;
      c.open_url = offline.open_url;
      c.manifest_url = offline.manifest_url;
    };
    o.err = &err;
    return o;
  }
  fs::path log_file() const { return home.path() / ".norv-desktop" / "desktop.log"; }

  test::TempDir home;
  std::map<std::string, std::string> env;
  std::shared_ptr<test::FakeWindow> window = std::make_shared<test::FakeWindow>();
  std::optional<WindowOptions> created;
  BridgeCall bridge;
  std::optional<int> served_listener;
  PathsHandler hand_off;
  std::ostringstream err;
};

TEST_F(WindowRunTest, FailedStartsEndWithStatusOneBeforeAnyWindow) {
  struct Case {
    std::string server;
    bool home_is_file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://files.example.com", false, "Sunucu adresi https ile başlamalı.\n"},
      {"https://files.example.com/api", false,
       "Sunucu adresi yalnız kök adres olmalı (ör. " + std::string(settings::DEFAULT_SERVER_URL) + ").\n"},
      {"", true, "Veri klasörü kullanılamıyor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    test::TempDir sandbox;
    env.clear();
    if (!c.server.empty()) env["NORV_SERVER_URL"] = c.server;
    err.str("");
    auto o = options();
    o.settings.home = c.home_is_file ? sandbox.write("home", "not a folder") : sandbox.path() / "home";
    EXPECT_EQ(run_window({"a.txt"}, 7, std::move(o)), 1);
    EXPECT_TRUE(err.str().starts_with(c.message)) << err.str();
    EXPECT_FALSE(created) << "no window";
    EXPECT_FALSE(served_listener);
    EXPECT_EQ(test::read_file(sandbox.path() / "home" / ".norv-desktop" / "desktop.log"), "") << "nothing logged";
  }
}

TEST_F(WindowRunTest, MissingWebViewRuntimeEndsQuietly) {
  auto o = options();
  o.ensure_webview2 = [] { return false; };
  EXPECT_EQ(run_window({}, std::nullopt, std::move(o)), 0);
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(home.path() / ".norv-desktop")) << "the log is not set up yet";
}

TEST_F(WindowRunTest, WiresWindowPusherHandOffAndClosing) {
  auto file = home.write("docs/ilk.txt", "1");
  auto later = home.write("docs/sonra.txt", "22");
  window->on_run = [&](test::FakeWindow& w) {
    // A later launch hands a path over while the window runs.
    hand_off({later.string()});
    ASSERT_TRUE(test::wait_for([&] {
      auto scripts = w.scripts();
      return !scripts.empty() && scripts.back().find("sonra.txt") != std::string::npos;
    }));
    EXPECT_EQ(bridge("add_email", nlohmann::json::array({"bad address"})).has_value(), true);
    EXPECT_TRUE(w.closing_handler()) << "no upload: the window may close";
  };
  EXPECT_EQ(run_window({file.string()}, 5, options()), 0);

  ASSERT_TRUE(created);
  EXPECT_EQ(created->title, "Norvane");
  EXPECT_EQ(created->page, (home.path() / "res" / "norv_desktop" / "web" / "index.html").string());
  EXPECT_EQ(created->operations, Bridge::operations());
  EXPECT_EQ(served_listener, 5);
  const std::string last = window->scripts().back();
  EXPECT_NE(last.find("ilk.txt"), std::string::npos) << "command-line paths come first";
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_closing_handler", "run", "restore", "on_top(1)",
                                                       "on_top(0)"}));
  EXPECT_NE(test::read_file(log_file()).find(" INFO norv_desktop.main: Norvane 1.0.7 açılıyor"), std::string::npos);
}

TEST(WindowHooks, ClosingDuringAnUploadAsksFirst) {
  struct Case {
    bool uploading;
    std::optional<bool> answer;
    bool closes;
    bool asked;
  };
  const std::vector<Case> cases = {
      {false, false, true, false},
      {true, true, true, true},
      {true, false, false, true},
      {true, std::nullopt, true, true},  // no dialog: counts as yes
  };
  for (const auto& c : cases) {
    test::FakeWindow window;
    window.confirm_answer = c.answer;
    int shutdowns = 0;
    EXPECT_EQ(confirm_close(c.uploading, window, [&] { ++shutdowns; }), c.closes);
    EXPECT_EQ(shutdowns, c.closes ? 1 : 0) << "the upload stops only when the window closes";
    EXPECT_EQ(window.calls(), c.asked ? std::vector<std::string>{"confirm(Yükleme sürüyor|Pencereyi kapatırsanız "
                                                                 "yükleme durur. Kapatılsın mı?)"}
                                      : std::vector<std::string>{});
  }
}

TEST(WindowHooksConcurrency, ExitForUpdateClosesTheWindowAndEndsAfterTheDelay) {
  test::TempDir home;
  auto controller = std::make_shared<Controller>(test::offline_controller_options(home.path()));
  for (bool failing : {false, true}) {
    test::FakeWindow window;
    window.fail_window_calls = failing;
    auto exits = std::make_shared<std::atomic<int>>(0);
    exit_for_update(*controller, window, failing ? 3600 : 0.01, [exits] { ++*exits; });
    EXPECT_EQ(window.calls(), std::vector<std::string>{"destroy"});
    if (failing) {
      EXPECT_EQ(exits->load(), 1) << "a failed close ends the process at once";
    } else {
      EXPECT_TRUE(test::wait_for([&] { return exits->load() == 1; })) << "the timer ends the process";
    }
  }
}

TEST_F(WindowRunTest, TheMacosInstalledBuildRepairsTheQuickActionAtStart) {
  struct Case {
    System system;
    bool installed;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {System::macos, true, true}, {System::macos, false, false}, {System::windows, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.system) << " installed " << c.installed);
    test::TempDir sandbox;
    auto o = options();
    o.settings.system = c.system;
    o.settings.installed = c.installed;
    o.settings.home = sandbox.path() / "home";
    o.quick_action.launch = {"/Applications/Norvane.app/Contents/MacOS/Norvane"};
    o.quick_action.pbs = sandbox.path() / "no-pbs";
    const fs::path document = shell_macos::workflow_path(o.settings.home) / "Contents" / "document.wflow";
    fs::create_directories(document.parent_path());
    std::ofstream(document) << "damaged";
    EXPECT_EQ(run_window({}, std::nullopt, std::move(o)), 0);
    auto script = shell_macos::installed_script(document.parent_path().parent_path());
    if (c.repaired) {
      EXPECT_EQ(script, shell_macos::shell_script({"/Applications/Norvane.app/Contents/MacOS/Norvane"}));
    } else {
      EXPECT_EQ(test::read_file(document), "damaged");
    }
  }
}

}  // namespace
}  // namespace norv
