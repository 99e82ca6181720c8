/*
 * Runs the window program's start, its title and progress, its notices and its closing rules
 * against a fake window, so no desktop, network or real environment variable is needed. The
 * fixture hands run_window a set of options whose callbacks store what they receive: the window
 * options, the bridge call, the listener and the path handler. A test then plays the user or a
 * later launch by calling those stored functions, usually from the fake window's on_run while
 * run_window is still busy. Snapshots reach the page asynchronously, so such tests wait for a
 * script to appear before they go on. The tests outside the fixture call the helper functions
 * directly and compare the recorded calls in order.
 */
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/bridge.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"
#include "app/window_run.hpp"
#include "base/log.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// Notifications and sleep holds as a desktop session would see them.
class RecordingNotifier : public Notifier {
 public:
  // Both vectors grow under one lock, so shown[i] and clicks[i] belong to the same notification.
  // Title and body are joined with "|" so that a test can compare them as one string.
  void notify(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + "|" + body);
    clicks.push_back(std::move(on_click));
  }
  std::mutex mutex;
  std::vector<std::string> shown;
  std::vector<std::function<void()>> clicks;
};

class RecordingInhibitor : public SleepInhibitor {
 public:
  // The count goes up when a hold is made and down when it is destroyed, so held is the number of
  // holds alive now. The hold refers to the inhibitor's counter, so the inhibitor must outlive it.
  struct CountedHold : Hold {
    explicit CountedHold(std::atomic<int>& held) : held(held) { ++held; }
    ~CountedHold() override { --held; }
    std::atomic<int>& held;
  };
  // The reason is recorded before availability is looked at, so a refused request still leaves its
  // entry. A null result stands for a system that cannot be kept awake, and the caller has to cope
  // with it.
  std::unique_ptr<Hold> keep_awake(const std::string& reason) override {
    reasons.push_back(reason);
    return available ? std::make_unique<CountedHold>(held) : nullptr;
  }
  bool available = true;
  std::atomic<int> held{0};
  std::vector<std::string> reasons;
};

// The window run with a fake window and an environment of its own.
class WindowRunTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and err is passed as a plain pointer, so the options must
  // not be used after the test object is gone. Tests change single fields of the result before
  // they move it into run_window.
  WindowRunOptions options() {
    WindowRunOptions o;
    o.settings = test::offline_controller_options(home.path()).settings;
    // Looks names up in the env map instead of the process environment, so a server address set on
    // the developer's machine cannot change a result. An unset name gives nullopt, which is
    // different from an empty value.
    o.settings.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    o.ensure_webview2 = [] { return true; };
    // Keeps the window options and the bridge call for the test and gives out the fixture's fake
    // window. As created is set here and nowhere else, an empty created proves that no window was
    // asked for.
    o.create_window = [this](const WindowOptions& wo, BridgeCall call) {
      created = wo;
      bridge = std::move(call);
      return window;
    };
    // Stores the listener and returns at once without accepting anything. Calling hand_off
    // afterwards has the effect of another launch sending its paths.
    o.serve = [this](int listener, PathsHandler handler) {
      served_listener = listener;
      hand_off = std::move(handler);
    };
    // Runs on the controller's options inside run_window. It takes the token store, the URL opener
    // and the manifest address from the offline set, since options() copies just the settings from
    // there.
    o.configure_controller = [this](ControllerOptions& c) {
      auto offline = test::offline_controller_options(home.path());
      c.tokens = offline.tokens;
      c.open_url = offline.open_url;
      c.manifest_url = offline.manifest_url;
    };
    o.err = &err;
    o.notifier = notifier;
    o.sleep_inhibitor = inhibitor;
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
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingInhibitor> inhibitor = std::make_shared<RecordingInhibitor>();
};

// Each row must fail in the settings step: two with an address that is refused, one with a home
// that is a file, so that no data folder can be made below it. The third message is only a
// beginning, which is why the check is starts_with.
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
    // Clears what the row before left. Without this the third row would still have the second
    // row's server address and fail for that, not for its folder.
    env.clear();
    if (!c.server.empty()) env["NORV_SERVER_URL"] = c.server;
    err.str("");
    auto o = options();
    o.settings.home = c.home_is_file ? sandbox.write("home", "not a folder") : sandbox.path() / "home";
    // A listener is passed although the start fails, so the empty served_listener below shows that
    // the run ended before it began to serve.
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
  // A missing runtime ends with status 0, unlike the refused settings above with 1. The check also
  // comes before the data folder is created, as the last expectation shows.
  EXPECT_EQ(run_window({}, std::nullopt, std::move(o)), 0);
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(home.path() / ".norv-desktop")) << "the log is not set up yet";
}

// A launch that found another user's listener on the hand-off port opens a
// window of its own and says why in the log, without the paths it kept.
TEST_F(WindowRunTest, APortHeldByAnotherUserIsLoggedWithoutThePaths) {
  auto file = home.write("gizli-rapor.pdf", "1");
  // The round without the warning comes first. Both rounds read the same log file, so a warning
  // written earlier could still be found in the later one.
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign);
    auto o = options();
    o.port_foreign = foreign;
    EXPECT_EQ(run_window({file.string()}, std::nullopt, std::move(o)), 0);
    EXPECT_FALSE(served_listener);
    // Flushed before the file is read, so that the search covers what the run just wrote.
    log::flush();
    std::string text = test::read_file(log_file());
    const std::string warning =
        "WARNING norv_desktop.instance: Aktarım portunu başka bir kullanıcının programı tutuyor; dosyalar ona "
        "gönderilmedi, pencere ayrı açıldı\n";
    // One comparison covers both rounds: the warning must be there when the flag is set and must
    // be absent when it is not.
    EXPECT_EQ(text.find(warning) != std::string::npos, foreign) << text;
    EXPECT_EQ(text.find("gizli-rapor"), std::string::npos) << text;
  }
}

// The listener is bound before the window run, and the keyring lookup and
// the web view's start take their time: a launch meanwhile is taken at once
// (not left to wait in the backlog, or to be seen as another user's on
// kernels that name no owner for a connection not yet accepted), and its
// paths reach the list as soon as the window is there.
TEST_F(WindowRunTest, ALaunchDuringTheStartIsTakenBeforeTheWindowExists) {
  auto early = home.write("docs/erken.txt", "1");
  auto o = options();
  // The capture copies the fixture's own callback before the assignment replaces it, and the new
  // one calls it first. Otherwise the controller would lose its offline token store and addresses.
  // The hand-off happens here because the controller is still being configured and no window
  // exists.
  o.configure_controller = [this, early, configure = o.configure_controller](ControllerOptions& c) {
    configure(c);
    ASSERT_TRUE(hand_off) << "nothing takes the launches while the window starts";
    hand_off({early.string()});
  };
  // Runs while run_window is inside the window's run. The path was handed over earlier, so nothing
  // is sent here; the test just waits until the newest script names the file.
  window->on_run = [&](test::FakeWindow& w) {
    EXPECT_TRUE(test::wait_for([&] {
      auto scripts = w.scripts();
      return !scripts.empty() && scripts.back().find("erken.txt") != std::string::npos;
    }));
  };
  EXPECT_EQ(run_window({}, 5, std::move(o)), 0);
  EXPECT_EQ(served_listener, 5);
}

TEST_F(WindowRunTest, WiresWindowPusherHandOffAndClosing) {
  auto file = home.write("docs/ilk.txt", "1");
  auto later = home.write("docs/sonra.txt", "22");
  auto dropped = home.write("bırakılan/klasör/iç.txt", "333");
  // Plays the user's side during the run. It may capture locals by reference because run_window
  // returns before they go out of scope.
  window->on_run = [&](test::FakeWindow& w) {
    // A folder dropped onto the window: its files are added as the dialog's are.
    ASSERT_TRUE(w.drop_handler);
    w.drop_handler({(home.path() / "bırakılan").string()});
    ASSERT_TRUE(test::wait_for([&] {
      auto scripts = w.scripts();
      return !scripts.empty() && scripts.back().find("i\\u00e7.txt") != std::string::npos;
    }));
    // A later launch hands a path over while the window runs.
    hand_off({later.string()});
    ASSERT_TRUE(test::wait_for([&] {
      auto scripts = w.scripts();
      return !scripts.empty() && scripts.back().find("sonra.txt") != std::string::npos;
    }));
    // Checks that the operation is answered at all, not what the answer says about the malformed
    // address.
    EXPECT_EQ(bridge("add_email", nlohmann::json::array({"bad address"})).has_value(), true);
    EXPECT_TRUE(w.closing_handler()) << "no upload: the window may close";
  };
  EXPECT_EQ(run_window({file.string()}, 5, options()), 0);

  ASSERT_TRUE(created);
  EXPECT_EQ(created->title, "Norvane");
  EXPECT_EQ(created->page, (home.path() / "res" / "norv_desktop" / "web" / "index.html").string());
  EXPECT_EQ(created->operations, Bridge::operations());
  EXPECT_EQ(served_listener, 5);
  // Each snapshot holds the whole list, so the last script must still name the first file after
  // two later additions.
  const std::string last = window->scripts().back();
  EXPECT_NE(last.find("ilk.txt"), std::string::npos) << "command-line paths come first";
  // Both handlers must be set before run, or a drop or a close at the very start would find none.
  // The raising sequence appears once, although a drop and a hand-off both added files. No title
  // or progress call is listed because nothing was uploading.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_drop_handler", "set_closing_handler", "run", "restore",
                                                       "on_top(1)", "on_top(0)"}));
  EXPECT_NE(test::read_file(log_file()).find(" INFO norv_desktop.main: Norvane 1.0.7 açılıyor"), std::string::npos);
}

// A percent needs three things together: the uploading screen, a progress object and no error. The
// rows after the first take one of them away, and the last passes an array, which must give the
// plain title rather than throw.
TEST(WindowTitle, ShowsThePercentOfARunningSendOnly) {
  struct Case {
    nlohmann::json snapshot;
    std::string title;
  };
  const nlohmann::json progress = {{"percent", 42}, {"done", "1 MB"}, {"total", "2 MB"}, {"name", "a"}};
  const std::vector<Case> cases = {
      {{{"screen", "uploading"}, {"progress", progress}, {"error", nullptr}}, "%42 — Norvane"},
      {{{"screen", "uploading"}, {"progress", progress}, {"error", "Bağlantı kesildi."}}, "Norvane"},
      {{{"screen", "uploading"}, {"progress", nullptr}, {"error", nullptr}}, "Norvane"},
      {{{"screen", "done"}, {"progress", nullptr}, {"error", nullptr}}, "Norvane"},
      {{{"screen", "select"}, {"progress", progress}, {"error", nullptr}}, "Norvane"},
      {nlohmann::json::array(), "Norvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title(c.snapshot), c.title) << c.snapshot.dump();
}

TEST(WindowProgress, IsTheFractionWheneverTheTitleShowsAPercent) {
  struct Case {
    nlohmann::json snapshot;
    std::optional<double> fraction;
  };
  // The default error becomes JSON null, which means no error; a string there stands for a stopped
  // upload.
  auto uploading = [](nlohmann::json percent, nlohmann::json error = nullptr) {
    return nlohmann::json{{"screen", "uploading"}, {"progress", {{"percent", percent}}}, {"error", error}};
  };
  const std::vector<Case> cases = {
      {uploading(42), 0.42},
      {uploading(0), 0.0},
      {uploading(100), 1.0},
      {uploading(140), 1.0},  // never past the end of the bar
      {uploading(-5), 0.0},
      {uploading(42, "Bağlantı kesildi."), std::nullopt},
      {uploading("42"), std::nullopt},
      {{{"screen", "uploading"}, {"progress", nullptr}, {"error", nullptr}}, std::nullopt},
      {{{"screen", "done"}, {"progress", {{"percent", 100}}}, {"error", nullptr}}, std::nullopt},
      {nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_progress(c.snapshot), c.fraction) << c.snapshot.dump();
    // Ties the two functions together: a fraction exists exactly when the title differs from the
    // bare name, so the bar and the title cannot disagree.
    EXPECT_EQ(window_progress(c.snapshot).has_value(), window_title(c.snapshot) != "Norvane") << c.snapshot.dump();
  }
}

// The pusher's `send`: every snapshot reaches the page; the title and the
// progress reach the window only when they change, so a progress render
// that moves no percent costs the window nothing.
TEST(WindowStateSender, PassesTitleAndProgressOnlyWhenTheyChange) {
  auto window = std::make_shared<test::FakeWindow>();
  // The sender remembers the last title and progress across calls, starting from the plain title
  // and no progress. That is why the first select snapshot causes no window call.
  auto send = window_state_sender(window);
  auto uploading = [](int percent) {
    return nlohmann::json{{"screen", "uploading"}, {"progress", {{"percent", percent}}}, {"error", nullptr}};
  };
  const nlohmann::json select = {{"screen", "select"}, {"progress", nullptr}, {"error", nullptr}};
  send(select);
  send(uploading(0));
  send(uploading(0));
  send(uploading(42));
  // An error at the same percent is still a change: the title goes back to the plain name and the
  // progress is cleared, recorded as "progress()". Resuming at 42 must then send both again.
  auto failed = uploading(42);
  failed["error"] = "Bağlantı kesildi.";
  send(failed);
  send(uploading(42));  // resumed
  send({{"screen", "done"}, {"progress", nullptr}, {"error", nullptr}});
  // Seven snapshots give ten calls: the select one and the repeated 0 add none, and the other five
  // add a title and a progress each.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"title(%0 — Norvane)", "progress(0)", "title(%42 — Norvane)",
                                                       "progress(42)", "title(Norvane)", "progress()",
                                                       "title(%42 — Norvane)", "progress(42)", "title(Norvane)",
                                                       "progress()"}));
  EXPECT_EQ(window->scripts().size(), 7u) << "the page gets every snapshot";
}

// Each row sends a start event and then its end event to a new watch. A notification needs an
// outcome other than none, a window that is not in front and notify left on; the hold is
// independent of all three.
TEST(SendWatch, KeepsAwakeDuringARunAndTellsTheEndWhenTheWindowIsBehind) {
  using K = SendEvent::Kind;
  using O = SendEvent::Outcome;
  struct Case {
    const char* what;
    SendEvent end;
    bool active;
    bool inhibit_available;
    std::vector<std::string> shown;
  };
  // Builds an end event. The rows use title and sent_to for successes and error for failures;
  // resumable set to false adds the sentence about the unwritten record to the failure text.
  auto finished = [](O outcome, std::string title, std::int64_t sent_to, std::string error, bool resumable = true) {
    SendEvent e;
    e.kind = K::finished;
    e.outcome = outcome;
    e.title = std::move(title);
    e.sent_to = sent_to;
    e.error = std::move(error);
    e.resumable = resumable;
    return e;
  };
  const std::vector<Case> cases = {
      {"link, window behind", finished(O::link, "rapor.pdf ve 2 dosya", 0, ""), false, true,
       {"Bağlantı hazır|rapor.pdf ve 2 dosya gönderildi."}},
      {"recipients, window behind", finished(O::recipients, "teklif.pdf", 3, ""), false, true,
       {"Gönderim tamamlandı|teklif.pdf 3 alıcıya gönderildi."}},
      {"failure, window behind", finished(O::failed, "", 0, "Parça yüklenemedi (HTTP 500)."), false, true,
       {"Gönderim durdu|Parça yüklenemedi (HTTP 500)."}},
      {"failure without a journal, window behind", finished(O::failed, "", 0, "Parça yüklenemedi (HTTP 500).", false),
       false, true,
       {"Gönderim durdu|Parça yüklenemedi (HTTP 500). Gönderim kaydı yazılamadı; program kapanırsa gönderim baştan "
        "başlamalı."}},
      {"stopped, window behind", finished(O::none, "", 0, ""), false, true, {}},
      {"link, window in front", finished(O::link, "a.txt", 0, ""), true, true, {}},
      {"no way to keep awake", finished(O::failed, "", 0, "Hata"), false, false, {"Gönderim durdu|Hata"}},
      {"notifications turned off in the settings", [&] {
         auto e = finished(O::link, "a.txt", 0, "");
         e.notify = false;
         return e;
       }(), false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = std::make_shared<test::FakeWindow>();
    window->active = c.active;
    auto notifier = std::make_shared<RecordingNotifier>();
    auto inhibitor = std::make_shared<RecordingInhibitor>();
    inhibitor->available = c.inhibit_available;
    SendWatch watch = desktop_send_watch(window, notifier, inhibitor);
    // A default event means that a run has started, so the hold is taken here.
    watch(SendEvent{});
    EXPECT_EQ(inhibitor->held.load(), c.inhibit_available ? 1 : 0) << "held while the run lasts";
    // Asked exactly once, also in the row where the inhibitor returns null; that row must still
    // show its failure notice at the end.
    EXPECT_EQ(inhibitor->reasons, std::vector<std::string>{"Norvane dosya gönderiyor"});
    EXPECT_TRUE(notifier->shown.empty());
    watch(c.end);
    EXPECT_EQ(inhibitor->held.load(), 0) << "released when it ends";
    EXPECT_EQ(notifier->shown, c.shown);
    // Showing a notification leaves the window alone. It is raised by the click callback and not
    // before.
    EXPECT_TRUE(window->calls().empty());
    // A click on the notification brings the window forward.
    for (auto& click : notifier->clicks) click();
    if (!c.shown.empty()) {
      EXPECT_EQ(window->calls(), (std::vector<std::string>{"restore", "on_top(1)", "on_top(0)"}));
    }
  }
}

TEST(SendWatch, AWindowAlreadyGoneIsNeitherAskedNorRaised) {
  auto notifier = std::make_shared<RecordingNotifier>();
  auto inhibitor = std::make_shared<RecordingInhibitor>();
  auto window = std::make_shared<test::FakeWindow>();
  window->active = false;
  SendWatch watch = desktop_send_watch(window, notifier, inhibitor);
  watch(SendEvent{});
  SendEvent end;
  end.kind = SendEvent::Kind::finished;
  // A finished link with the window behind is a case that does notify, so there is a click left to
  // call once the window is gone.
  end.outcome = SendEvent::Outcome::link;
  watch(end);
  ASSERT_EQ(notifier->clicks.size(), 1u);
  window.reset();
  notifier->clicks[0]();  // the window closed meanwhile: nothing to raise, no crash
  EXPECT_EQ(inhibitor->held.load(), 0);
}

// The question is put only while uploading, and resumable merely picks its wording. A close
// without a question, a yes and a missing answer all close; only an explicit no keeps the window
// open.
TEST(WindowHooks, ClosingDuringAnUploadAsksFirst) {
  const std::string resumes =
      "confirm(Yükleme sürüyor|Pencereyi kapatırsanız yükleme durur; bir sonraki açılışta kaldığı yerden "
      "sürdürebilirsiniz. Kapatılsın mı?)";
  const std::string starts_again =
      "confirm(Yükleme sürüyor|Pencereyi kapatırsanız yükleme durur ve gönderim kaydı yazılamadığı için bir "
      "sonraki açılışta baştan başlaması gerekir. Kapatılsın mı?)";
  struct Case {
    bool uploading;
    bool resumable;
    std::optional<bool> answer;
    bool closes;
    std::optional<std::string> asked;
  };
  const std::vector<Case> cases = {
      {false, true, false, true, std::nullopt},
      {true, true, true, true, resumes},
      {true, true, false, false, resumes},
      {true, true, std::nullopt, true, resumes},  // no dialog: counts as yes
      {true, false, false, false, starts_again},  // the journal could not be written
      {false, false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    test::FakeWindow window;
    window.confirm_answer = c.answer;
    int shutdowns = 0;
    // The callback stops the upload and must run once when the window closes and not at all when
    // the user declines, or a refused close would still end the send.
    EXPECT_EQ(confirm_close(c.uploading, c.resumable, window, [&] { ++shutdowns; }), c.closes);
    EXPECT_EQ(shutdowns, c.closes ? 1 : 0) << "the upload stops only when the window closes";
    EXPECT_EQ(window.calls(), c.asked ? std::vector<std::string>{*c.asked} : std::vector<std::string>{});
  }
}

TEST(WindowHooksConcurrency, ExitForUpdateClosesTheWindowAndEndsAfterTheDelay) {
  test::TempDir home;
  auto controller = std::make_shared<Controller>(test::offline_controller_options(home.path()));
  for (bool failing : {false, true}) {
    test::FakeWindow window;
    window.fail_window_calls = failing;
    // Shared ownership, copied into the callback, keeps the counter alive even if the timer fires
    // after this round's locals are gone.
    auto exits = std::make_shared<std::atomic<int>>(0);
    // The failing round gets a delay of an hour, so a count of 1 right after the call cannot come
    // from the timer. The other round uses 0.01 seconds and waits for it.
    exit_for_update(*controller, window, failing ? 3600 : 0.01, [exits] { ++*exits; });
    EXPECT_EQ(window.calls(), std::vector<std::string>{"destroy"});
    if (failing) {
      EXPECT_EQ(exits->load(), 1) << "a failed close ends the process at once";
    } else {
      EXPECT_TRUE(test::wait_for([&] { return exits->load() == 1; })) << "the timer ends the process";
    }
  }
}

// The repair needs both macOS and an installed build. The other two rows lack one of these each
// and must leave the damaged document as it is.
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
    // A new folder for each row, so a document repaired in the first row cannot be met in the
    // next.
    test::TempDir sandbox;
    auto o = options();
    o.settings.system = c.system;
    o.settings.installed = c.installed;
    o.settings.home = sandbox.path() / "home";
    o.quick_action.launch = {"/Applications/Norvane.app/Contents/MacOS/Norvane"};
    // Names a file that is not created, so the test does not depend on the system's own tool.
    o.quick_action.pbs = sandbox.path() / "no-pbs";
    const fs::path document = shell_macos::workflow_path(o.settings.home) / "Contents" / "document.wflow";
    fs::create_directories(document.parent_path());
    // The temporary stream closes at the end of the statement, so the damaged text is on disk
    // before run_window looks at it.
    std::ofstream(document) << "damaged";
    EXPECT_EQ(run_window({}, std::nullopt, std::move(o)), 0);
    // Two levels up from document.wflow, past Contents, is the workflow folder. The script read
    // back from it must start the launch path given above.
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
