// The Controller's update side with scripted steps: the checker thread, the
// banner's phases, mandatory releases, one install at a time, the attempt
// that is not repeated by itself, and the log records.

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_window.hpp"
#include "base/log.hpp"
#include "test_support.hpp"
#include "base/threads.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// A minimum of "0.0" makes the release optional, while one above the running version 1.0.7, such
// as "1.0.8", makes it mandatory. The size of 200 also sets how many progress steps the scripted
// download makes.
Release release(const std::string& version, const std::string& minimum = "0.0") {
  return Release{version, minimum, "Hızlı ve güvenli.", "https://cdn.test/" + version + "/Setup.exe",
                 std::string(64, 'a'), 200};
}

// The scripted steps capture this fixture and partly run on the controller's own threads, so
// events, pushes and the offer are shared under one mutex. A test that starts an update must wait
// for the worker's last use of the fixture, usually the "exit" event, before it returns; otherwise
// the worker would touch destroyed members.
class UpdateConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { log::setup(home.path() / "log"); }

  // The adjustment runs after the scripted steps are in place, so a test can replace one of them.
  // Controllers made in the same test share the home folder: preferences written through one are
  // read by the next.
  std::shared_ptr<Controller> make(const std::function<void(ControllerOptions&)>& adjust = {}) {
    auto o = test::offline_controller_options(home.path());
    // A system that installs its updates itself; Linux has a test of its own.
    o.settings.system = System::windows;
    o.manifest_url = "https://www.norvane.test/desktop-apps/latest.json";
    o.open_url = [this](const std::string& url) { record("open " + url); };
    // Recording comes before the lock because record() takes the same mutex, which one thread
    // cannot lock twice. A check that fails therefore still leaves its "fetch" event.
    o.updates.fetch = [this](net::Session&, const std::string& url, const std::string& platform) {
      record("fetch " + url + " " + platform + " on " + current_thread_name());
      std::lock_guard lock(mutex);
      if (fetch_failure) std::rethrow_exception(fetch_failure);
      return offered;
    };
    o.updates.download = [this](net::Session&, const Release& r, const fs::path& folder,
                                const DownloadProgress& progress) {
      record("download " + r.version + " on " + current_thread_name());
      if (hold_download) {
        // The wait is bounded, so a test that never opens the gate fails after ten seconds instead
        // of hanging.
        EXPECT_TRUE(gate.wait_for(std::chrono::seconds(10)));
      }
      for (std::int64_t done = 1; done <= r.size; ++done) progress(done, r.size);
      // Thrown after the last progress step, so a refused download has already reported 100
      // percent.
      if (download_failure) std::rethrow_exception(download_failure);
      return folder / (r.version + "-Setup.exe");
    };
    // The settings are copied here, before the adjustment runs. Reading the preferences from disk
    // at this moment puts the order of steps into the event: "attempt 1.0.8" if the attempt was
    // already written, "attempt none" if it was not.
    o.updates.install = [this, where = o.settings](const fs::path& file, const std::function<void()>& exit_hook) {
      record("install " + file.filename().string() + " attempt " +
             settings::load_prefs(where).value("updateAttempt", "none"));
      if (install_failure) std::rethrow_exception(install_failure);
      // Reached only when no failure is set, so an "exit" event means that the installer step went
      // through.
      exit_hook();
    };
    // The default argument is an empty function, and calling one throws std::bad_function_call.
    if (adjust) adjust(o);
    // Copied before the move below, because tests still need the settings to read the preferences
    // file.
    options = o;
    auto c = std::make_shared<Controller>(std::move(o));
    // Pushes may come from a worker thread, hence the lock. The list is not emptied by
    // forget_events().
    c->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      pushes.push_back(s);
    });
    c->attach_exit([this] { record("exit"); });
    return c;
  }

  void record(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  void forget_events() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  // Returns a copy taken under the lock, so a caller can walk it while worker threads go on
  // recording.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Searching backwards from position 0 compares just the start of the event: "download" matches
  // "download 1.0.8 on norv-update" whatever version and thread follow.
  bool saw(const std::string& prefix) {
    for (const auto& e : recorded()) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void offer(std::optional<Release> r) {
    std::lock_guard lock(mutex);
    offered = std::move(r);
  }
  // Flushes first so that records just made are in the text. The file grows over the whole test,
  // so in a loop it also holds the records of earlier cases.
  std::string log_text() {
    log::flush();
    return test::read_file(home.path() / "log/desktop.log");
  }
  Json banner(const std::shared_ptr<Controller>& c) { return c->snapshot()["update"]; }
  // The update checker threads of this process that are running (the system
  // keeps 15 bytes of a thread's name).
  static std::size_t checker_threads() {
    std::size_t n = 0;
    // With an error code a listing that fails gives an empty range, so the count stays 0 and
    // nothing is thrown.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      try {
        name = test::read_file(task.path() / "comm");
      } catch (const std::ios_base::failure&) {
        continue;  // a thread that ended after the listing (ESRCH): not running
      }
      // "norv-update-check" has 17 characters and appears as "norv-update-che". A prefix test also
      // copes with the line end in the file, and the shorter name of the download thread,
      // "norv-update", does not match.
      if (name.rfind("norv-update-che", 0) == 0) ++n;
    }
    return n;
  }

  test::TempDir home;
  ControllerOptions options;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Json> pushes;
  std::optional<Release> offered = release("1.0.8");
  // A null pointer lets the step succeed; a set one is thrown by the matching scripted step on
  // each call until it is reset.
  std::exception_ptr fetch_failure, download_failure, install_failure;
  bool hold_download = false;
  // The first gate holds the download. The second is a further stop for the test that reads the
  // banner between a progress step and the end of the download. A gate stays open until it is
  // cleared.
  Event gate, gate2;
};

TEST_F(UpdateConcurrency, TheCheckerRunsAtOnceThenEveryIntervalAndStopsAtShutdown) {
  // Between two checks the checker holds nothing the test can see, so its end
  // is seen as the end of its thread.
  const std::size_t before = checker_threads();
  auto c = make([](ControllerOptions& o) { o.check_interval = 0.01; });
  c->ready();
  c->ready();  // a second page load starts no second checker
  // The first check comes at once, so reaching three events shows that the interval brings further
  // ones.
  ASSERT_TRUE(test::wait_for([&] { return recorded().size() >= 3; }));
  // The thread name in the event shows that the check ran on the checker and not on the thread
  // that called ready().
  EXPECT_EQ(recorded()[0],
            "fetch https://www.norvane.test/desktop-apps/latest.json windows on norv-update-check");
  EXPECT_GT(checker_threads(), before);
  c->shutdown();
  // Compared with the count from the start of the test, not with zero, so that a checker thread
  // belonging to something else does not matter.
  ASSERT_TRUE(test::wait_for([&] { return checker_threads() <= before; })) << "the checker went on after shutdown";
  const auto stopped_at = recorded().size();
  EXPECT_TRUE(saw("fetch "));
  EXPECT_EQ(recorded().size(), stopped_at);

  // Without a manifest address there is no checker at all.
  forget_events();
  auto offline = make([](ControllerOptions& o) {
    o.manifest_url = "";
    o.check_interval = 0.01;
  });
  offline->ready();
  offline->check_update();
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(checker_threads(), before);
  EXPECT_EQ(banner(offline), nullptr);
}

// The dismissal is remembered by version: 1.0.8 stays hidden at the next check, while 1.0.9 brings
// the banner back.
TEST_F(UpdateConcurrency, AnOptionalReleaseIsOfferedAndCanBePutOffForThisRun) {
  auto c = make();
  c->check_update();
  // Comparing the whole object also shows that the "manual" key, which the Linux banner carries,
  // is absent here.
  EXPECT_EQ(banner(c), (Json{{"version", "1.0.8"}, {"notes", "Hızlı ve güvenli."}, {"phase", "available"},
                             {"mandatory", false}, {"percent", 0}, {"error", nullptr}}));
  EXPECT_NE(log_text().find("INFO norv_desktop.app: Yeni sürüm: 1.0.8 (zorunlu: False)"), std::string::npos);

  c->dismiss_update();
  EXPECT_EQ(banner(c), nullptr);
  c->check_update();
  EXPECT_EQ(banner(c), nullptr) << "the same version offered again in this run";
  offer(release("1.0.9"));
  c->check_update();
  EXPECT_EQ(banner(c)["version"], "1.0.9");
  EXPECT_EQ(banner(c)["phase"], "available");
  EXPECT_FALSE(saw("download"));

  c->open_download_page();
  EXPECT_TRUE(saw("open https://www.norvane.com/entegrasyonlar#masaustu-uygulamasi"));
}

// One controller goes through all the cases, so each starts from the same 1.0.8 banner and must
// leave it unchanged, whether the check finds nothing or throws.
TEST_F(UpdateConcurrency, ChecksThatFindNothingNewerLeaveTheBannerAsItWas) {
  auto c = make();
  c->check_update();
  const Json shown = banner(c);
  ASSERT_EQ(shown["phase"], "available");
  struct Case {
    std::string name;
    std::optional<Release> offered;
    std::exception_ptr failure;
    std::string record;
  };
  // Version 1.0.7 is the one running, so it is not newer. An UpdateError is logged as INFO with
  // its own text, while another exception is a WARNING that also names its type.
  const std::vector<Case> cases = {
      {"withdrawn release", release("1.0.7"), nullptr, ""},
      {"no entry for this system", std::nullopt, nullptr, ""},
      {"signature", std::nullopt, std::make_exception_ptr(UpdateError("Sürüm dosyasının imzası geçersiz")),
       "INFO norv_desktop.app: Güncelleme denetimi: Sürüm dosyasının imzası geçersiz"},
      {"unexpected", std::nullopt, std::make_exception_ptr(std::runtime_error("beklenmedik")),
       "WARNING norv_desktop.app: Güncelleme denetiminde beklenmeyen hata\nstd::runtime_error: beklenmedik"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The lock must end with this block: the check below calls the scripted fetch, which locks
      // the same mutex.
      std::lock_guard lock(mutex);
      offered = k.offered;
      fetch_failure = k.failure;
    }
    c->check_update();
    EXPECT_EQ(banner(c), shown);
    if (!k.record.empty()) {
      EXPECT_NE(log_text().find(k.record), std::string::npos) << log_text();
    }
  }
}

TEST_F(UpdateConcurrency, UpdateNowDownloadsRecordsTheAttemptAndHandsOver) {
  auto c = make();
  c->check_update();
  c->update_now();
  // The update runs on its own thread, so the events are read only after "exit", the last one it
  // makes.
  ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
  auto events_now = recorded();
  // The four are fetch, download, install and exit.
  ASSERT_EQ(events_now.size(), 4u);
  EXPECT_EQ(events_now[1], "download 1.0.8 on norv-update");
  EXPECT_EQ(events_now[2], "install 1.0.8-Setup.exe attempt 1.0.8") << "the attempt is written before the hand-over";
  EXPECT_EQ(events_now[3], "exit");
  EXPECT_EQ(banner(c)["phase"], "installing");
  EXPECT_EQ(banner(c)["percent"], 100);
  EXPECT_NE(log_text().find("INFO norv_desktop.app: Güncelleme 1.0.8 kuruluyor"), std::string::npos);

  // One forced render per percent value: 200 progress calls make 101 values.
  std::vector<int> percents;
  {
    std::lock_guard lock(mutex);
    for (const auto& s : pushes) {
      if (s["update"].is_object() && s["update"]["phase"] == "downloading") percents.push_back(s["update"]["percent"]);
    }
  }
  ASSERT_FALSE(percents.empty());
  // Step 1 of 200 is still 0 percent, steps 2 and 3 are 1 percent and step 200 is 100, so a push
  // for each changed value gives 0 to 100.
  EXPECT_EQ(percents.size(), 101u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
}

// The attempt is stored between download and installation: a refused download leaves none, while
// both installer failures leave "1.0.8". An UpdateError shows its own text in the banner; another
// exception shows a general one that points to the download page.
TEST_F(UpdateConcurrency, AFailedUpdateShowsItsTextAndCanBeStartedAgain) {
  struct Case {
    std::string name;
    std::exception_ptr download, install;
    std::string error, record, attempt;
  };
  const std::vector<Case> cases = {
      {"download refused", std::make_exception_ptr(UpdateError("Kurulum dosyası beklenenden büyük")), nullptr,
       "Kurulum dosyası beklenenden büyük",
       "WARNING norv_desktop.app: Güncelleme başarısız: Kurulum dosyası beklenenden büyük", ""},
      {"installer does not start", nullptr,
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "cannot start")),
       "Güncelleme yapılamadı. İndirme sayfasından elle kurun.",
       "ERROR norv_desktop.app: Güncellemede beklenmeyen hata\nstd::system_error: cannot start", "1.0.8"},
      {"swap refused", nullptr, std::make_exception_ptr(UpdateError("Yeni sürümün imzası doğrulanamadı")),
       "Yeni sürümün imzası doğrulanamadı",
       "WARNING norv_desktop.app: Güncelleme başarısız: Yeni sürümün imzası doğrulanamadı", "1.0.8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The retry at the end of each case stores 1.0.8 as attempted. Without this removal the next
    // case's check would show the error banner before its own failure took place.
    fs::remove(settings::data_dir(test::offline_controller_options(home.path()).settings) / "prefs.json");
    forget_events();
    download_failure = k.download;
    install_failure = k.install;
    auto c = make();
    c->check_update();
    c->update_now();
    ASSERT_TRUE(test::wait_for([&] { return banner(c)["phase"] == "error"; }));
    EXPECT_EQ(banner(c)["error"], k.error);
    EXPECT_NE(log_text().find(k.record), std::string::npos) << log_text();
    EXPECT_FALSE(saw("exit")) << "the program was told to end";
    EXPECT_EQ(settings::load_prefs(options.settings).value("updateAttempt", ""), k.attempt);

    // The release stays known: the user can try again.
    download_failure = nullptr;
    install_failure = nullptr;
    // Asked again until a new run begins (the failed one may still be ending):
    // a run started after the successful one would outlive the test.
    ASSERT_TRUE(test::wait_for([&] {
      // Looks at the phase before asking, so once a new run has left the error phase no further
      // one is requested.
      if (banner(c)["phase"] != "error") return true;
      // The stored attempt holds back only what a check starts by itself; a request by the user
      // still goes through.
      c->update_now();
      return false;
    }));
    ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
  }
}

// The stored preference stands for an earlier run that handed the installer over and yet came back
// as 1.0.7. Even a mandatory release must then stop at the error banner, or the program would
// download and end again at each start.
TEST_F(UpdateConcurrency, AReleaseHandedOverBeforeIsNotTriedAgainByItself) {
  for (bool mandatory : {false, true}) {
    SCOPED_TRACE(mandatory ? "mandatory" : "optional");
    forget_events();
    offer(release("1.0.8", mandatory ? "1.0.8" : "0.0"));
    auto c = make();
    c->set_pref("updateAttempt", "1.0.8");
    c->check_update();
    EXPECT_EQ(banner(c), (Json{{"version", "1.0.8"}, {"notes", "Hızlı ve güvenli."}, {"phase", "error"},
                               {"mandatory", mandatory}, {"percent", 0},
                               {"error", "Güncelleme kurulamadı. İndirme sayfasından yeni sürümü elle kurun."}}));
    EXPECT_NE(log_text().find("WARNING norv_desktop.app: Güncelleme 1.0.8 daha önce denendi, sürüm hâlâ 1.0.7"),
              std::string::npos);
    // A download would run on a thread that holds a share of the controller,
    // started before the check returned: once no such share is left, any
    // download would have been recorded.
    ASSERT_TRUE(test::wait_for([&] { return c.use_count() == 1; }));
    EXPECT_FALSE(saw("download"));
  }
  // Another release is offered as usual.
  forget_events();
  // The stored attempt is compared by version, so 1.0.8 does not hold back 1.0.9.
  offer(release("1.0.9"));
  auto c = make();
  c->set_pref("updateAttempt", "1.0.8");
  c->check_update();
  EXPECT_EQ(banner(c)["phase"], "available");
}

TEST_F(UpdateConcurrency, AMandatoryReleaseInstallsWithoutAskingAndCannotBePutOff) {
  offer(release("1.0.8", "1.0.8"));
  // Holding the download keeps the phase at "downloading" while the banner and the ignored
  // dismissal are checked.
  hold_download = true;
  auto c = make();
  c->check_update();
  ASSERT_TRUE(test::wait_for([&] { return saw("download"); }));
  EXPECT_EQ(banner(c)["phase"], "downloading");
  EXPECT_EQ(banner(c)["mandatory"], true);
  EXPECT_NE(log_text().find("Yeni sürüm: 1.0.8 (zorunlu: True)"), std::string::npos);
  c->dismiss_update();
  EXPECT_EQ(banner(c)["phase"], "downloading");
  gate.set();
  // Waits for the worker to finish, since it still uses the fixture after the gate opens.
  ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
}

// The same release gets a "manual" banner here. Even a mandatory one stays in the "available"
// phase, and update_now() starts nothing.
TEST_F(UpdateConcurrency, OnLinuxAReleaseIsOfferedForTheDownloadPageAndNothingIsInstalled) {
  struct Case {
    const char* name;
    Release offered;
    bool mandatory;
  };
  for (const Case& k : {Case{"optional", release("1.0.8"), false}, Case{"mandatory", release("1.0.8", "1.0.8"), true}}) {
    SCOPED_TRACE(k.name);
    forget_events();
    offer(k.offered);
    auto c = make([](ControllerOptions& o) { o.settings.system = System::other; });
    c->check_update();
    // Only the start is compared, because the thread name that follows is that of the test's own
    // thread.
    EXPECT_EQ(recorded().at(0).rfind("fetch https://www.norvane.test/desktop-apps/latest.json linux ", 0), 0u)
        << recorded().at(0);
    EXPECT_EQ(banner(c), (Json{{"version", "1.0.8"}, {"notes", "Hızlı ve güvenli."}, {"phase", "available"},
                               {"mandatory", k.mandatory}, {"manual", true}, {"percent", 0}, {"error", nullptr}}));
    c->update_now();
    c->open_download_page();
    c->dismiss_update();
    // A mandatory release stays offered; the optional one is put off.
    EXPECT_EQ(banner(c).is_null(), !k.mandatory);
    c->check_update();
    EXPECT_EQ(banner(c).is_null(), !k.mandatory) << "a put-off release came back";
    // Both checks run on the same thread and give the same text, so the first event also serves as
    // the expected third.
    EXPECT_EQ(recorded(), (std::vector<std::string>{recorded().at(0), "open " + std::string(DOWNLOAD_PAGE_URL),
                                                    recorded().at(0)}))
        << "only checks and the download page: nothing downloaded, installed or ended";
    EXPECT_FALSE(settings::load_prefs(options.settings).contains("updateAttempt"));
  }
}

TEST_F(UpdateConcurrency, OneUpdateAtATimeAndAPutOffDownloadGoesOn) {
  hold_download = true;
  auto c = make();
  c->check_update();
  std::vector<std::thread> callers;
  // Four threads ask at the same time; the single "download" event counted below shows that one
  // request won and the others were dropped.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { c->update_now(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(test::wait_for([&] { return saw("download"); }));
  c->dismiss_update();
  // The banner is sure to be empty here because the closed gate keeps the worker from reporting
  // progress.
  EXPECT_EQ(banner(c), nullptr);
  gate.set();
  ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
  auto all = recorded();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("download", 0) == 0; }),
            1);
  // The progress after the dismissal made a map of its own, and the hand-over went on.
  const Json map = banner(c);
  EXPECT_EQ(map["version"], "1.0.8");
  EXPECT_EQ(map["phase"], "installing");

  // A check while the update runs offers nothing over it.
  forget_events();
  // The gate is still open from the first half and would let the second download run straight
  // through.
  gate.clear();
  // A new version is needed: the first half stored 1.0.8 as attempted in the shared home folder,
  // so offering it again would give the error banner.
  offer(release("1.0.9"));
  auto other = make();
  other->check_update();
  other->update_now();
  ASSERT_TRUE(test::wait_for([&] { return saw("download"); }));
  other->check_update();
  EXPECT_EQ(banner(other)["phase"], "downloading");
  gate.set();
  ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
}

// While the installer downloads or is handed over the program may end at any
// moment: a send asked for then does not start (the page says why).
TEST_F(UpdateConcurrency, NoSendStartsWhileAnUpdateDownloads) {
  hold_download = true;
  auto c = make();
  // A file, a workspace and the select screen are all in place, so that the running update is what
  // stops the send.
  c->add_paths({home.write("rapor.pdf", "1234").string()});
  c->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
  c->check_update();
  c->update_now();
  ASSERT_TRUE(test::wait_for([&] { return saw("download"); }));
  c->start();
  EXPECT_FALSE(c->is_uploading());
  EXPECT_EQ(c->snapshot()["screen"], "select");
  gate.set();
  ASSERT_TRUE(test::wait_for([&] { return saw("exit"); }));
  // The banner stays at "installing" after the exit hook, and that phase blocks a send just as the
  // download does.
  c->start();
  EXPECT_EQ(c->snapshot()["screen"], "select") << "still handing over";
}

TEST_F(UpdateConcurrency, DismissingDuringADownloadThenProgressMakesABareMap) {
  offer(Release{"1.0.8", "0.0", "Notlar", "https://cdn.test/Setup.exe", std::string(64, 'a'), 1});
  // Makes the run end with an error push, which the last wait looks for, instead of with "exit".
  install_failure = std::make_exception_ptr(UpdateError("x"));
  auto c = make([this](ControllerOptions& o) {
    o.updates.download = [this](net::Session&, const Release& r, const fs::path& f, const DownloadProgress& p) {
      record("download " + r.version);
      EXPECT_TRUE(gate.wait_for(std::chrono::seconds(10)));
      // One of two bytes gives the 50 percent expected in the banner.
      p(1, 2);  // the first step after the dismissal
      // Recorded after the progress call has returned, so once "stepped" is seen the banner
      // already holds the new map.
      record("stepped");
      // Keeps the worker inside the download until the banner has been read; going on would add a
      // phase to the map.
      EXPECT_TRUE(gate2.wait_for(std::chrono::seconds(10)));
      return f / "x";
    };
  });
  c->check_update();
  c->update_now();
  ASSERT_TRUE(test::wait_for([&] { return saw("download"); }));
  c->dismiss_update();
  gate.set();
  ASSERT_TRUE(test::wait_for([&] { return saw("stepped"); }));
  // The dismissal dropped the old map, and progress fills in only these four keys: "phase" and
  // "mandatory" are missing.
  EXPECT_EQ(banner(c), (Json{{"version", "1.0.8"}, {"notes", "Notlar"}, {"percent", 50}, {"error", nullptr}}));
  gate2.set();
  // The failure's own push is the worker's last use of this fixture.
  ASSERT_TRUE(test::wait_for([&] {
    std::lock_guard lock(mutex);
    return !pushes.empty() && pushes.back()["update"].is_object() && pushes.back()["update"]["phase"] == "error";
  }));
}

}  // namespace
}  // namespace norv
