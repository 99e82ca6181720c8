// A send survives the program: a stand-in for the window (resume_driver) is
// killed with SIGKILL at each step of a send against the development
// service, and the next start resumes the same transfer from its journal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "devservice.hpp"
#include "fake_window.hpp"
#include "base/files.hpp"
#include "send/journal.hpp"
#include "base/log.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t PART = 64 * 1024;
constexpr const char* EMAIL = "ayse@example.com";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

test::DevServiceOptions service_options() {
  test::DevServiceOptions o;
  o.part_size = PART;
  return o;
}

// The driver as a child process, its standard output in a file.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::filesystem::path& out) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
      }
      std::vector<char*> argv;
      std::string bin = NORV_RESUME_DRIVER;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Driver() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // SIGKILL, as a crash or a power cut would stop it; true when it died of it.
  bool kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // The exit status, or -1 when it did not end within `seconds`.
  int wait_exit(int seconds) {
    int status = 0;
    bool ended = test::wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                std::chrono::seconds(seconds));
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The lines it printed, as JSON.
  [[nodiscard]] std::vector<Json> lines() const {
    std::vector<Json> out;
    std::istringstream text(test::read_file(out_));
    for (std::string line; std::getline(text, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// One kill: where the service holds the send, and what else must hold first.
struct Step {
  const char* name;
  bool recipients;
  Json hold;                    // a delay rule of the service: the child is killed while it waits there
  bool first_file_verified;     // wait until the first file has verified parts (mid-file)
  bool first_file_done;         // nothing of the first file goes out again
  bool all_files_done;          // no part at all goes out again
  // The verification calls are held and then refused: killed once every part
  // is stored and kept in the journal, none of them verified.
  bool stored_not_verified = false;
};

class ResumeAfterKill : public ::testing::TestWithParam<Step> {
 protected:
  test::DevService svc{service_options()};
  test::TempDir home;
  test::TempDir work;
  std::filesystem::path journal = home.path() / ".norv-desktop" / JOURNAL_FILE;

  std::vector<std::string> args(const std::string& token, const std::string& mode) {
    return {svc.url(), token, home.path().string(), mode};
  }

  // PUTs to storage in the records: session id → part numbers.
  std::map<std::string, std::multiset<int>> part_puts(const Json& records) {
    std::map<std::string, std::multiset<int>> out;
    for (const auto& r : records) {
      std::string path = r["path"];
      if (r["method"] != "PUT" || path.rfind("/storage/", 0) != 0) continue;
      auto rest = path.substr(9);
      auto slash = rest.find('/');
      out[rest.substr(0, slash)].insert(std::stoi(rest.substr(slash + 1)));
    }
    return out;
  }

  std::size_t count(const Json& records, const std::string& method, const std::string& tail) {
    std::size_t n = 0;
    for (const auto& r : records) {
      std::string path = r["path"];
      if (r["method"] == method && path.size() >= tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  }
};

TEST_P(ResumeAfterKill, TheNextStartSendsOnlyWhatIsMissing) {
  const Step& step = GetParam();
  const std::string a = random_bytes(20 * PART, 1);       // 20 parts
  const std::string b = random_bytes(3 * PART + 123, 2);  // 4 parts, the last one short
  const auto path_a = work.write("rapor şubat.bin", a).string();
  const auto path_b = work.write("ekler/b.bin", b).string();
  const std::string token = svc.issue_token(Json{{"email", EMAIL}, {"workspaces", {"ws-main"}}});

  Json hold = step.hold;
  hold["action"] = "delay";
  hold["delayMs"] = 60000;
  svc.add_fault(hold);
  if (step.stored_not_verified) {
    // A held call goes on once its client is gone: this one then fails, so
    // that what storage took stays unverified at the service.
    svc.add_fault({{"path", "/parts/complete$"}, {"action", "status"}, {"status", 503}, {"count", -1}});
  }
  auto send = args(token, "send");
  send.push_back(path_a);
  send.push_back(path_b);
  if (step.recipients) {
    send.push_back("--to");
    send.push_back("alici@example.com");
  }
  {
    Driver child(send, work.path() / "send.out");
    ASSERT_TRUE(test::wait_for([&] { return svc.faults()[0]["fired"].get<int>() >= 1; }, std::chrono::seconds(60)))
        << "the send never reached the step";
    if (step.first_file_verified) {
      ASSERT_TRUE(test::wait_for(
          [&] {
            for (const auto& [session, parts] : part_puts(svc.requests())) {
              if (svc.session(session)["verifiedPartNumbers"].size() >= 8) return true;
            }
            return false;
          },
          std::chrono::seconds(30)))
          << "no part was verified before the kill";
    }
    if (step.stored_not_verified) {
      ASSERT_TRUE(test::wait_for(
          [&] {
            std::size_t stored = 0;
            try {
              for (const auto& [id, parts] : parse_journal(test::read_file(journal)).delivery.stored) stored += parts.size();
            } catch (const JournalError&) {
              return false;
            }
            return stored == 24;
          },
          std::chrono::seconds(60)))
          << "the journal never held every stored part";
    }
    ASSERT_TRUE(child.kill_now());
  }
  if (step.stored_not_verified) {
    // Every held verification call has ended, refused, before the faults go.
    ASSERT_TRUE(test::wait_for(
        [&] { return count(svc.requests(), "POST", "/parts/complete") == svc.faults()[0]["fired"].get<std::size_t>(); },
        std::chrono::seconds(30)));
  }
  // The held call goes on at the service once the killed client is gone, as
  // a call whose reply never arrived: the next start must cope with it.
  svc.clear_faults();

  const std::string text = test::read_file(journal);
  ASSERT_FALSE(text.empty()) << "no journal after the kill";
  EXPECT_EQ(text.find(token), std::string::npos) << "the journal holds the token";
  EXPECT_EQ(text.find("sig="), std::string::npos) << "the journal holds a signed address";
  const Journal kept = parse_journal(text);
  const std::string transfer = *kept.delivery.transfer_id;

  // What the service holds before the next start: verified parts of each session.
  const Json first_run = svc.requests();
  std::map<std::string, std::set<int>> verified;
  for (const auto& [session, parts] : part_puts(first_run)) {
    const Json detail = svc.session(session);
    for (const auto& n : detail["verifiedPartNumbers"]) verified[session].insert(n.get<int>());
  }
  svc.clear_requests();

  Driver next(args(token, "resume"), work.path() / "resume.out");
  ASSERT_EQ(next.wait_exit(120), 0) << test::read_file(work.path() / "resume.out");
  const auto lines = next.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["offer"]["count"], 2);
  EXPECT_EQ(lines[0]["offer"]["error"], nullptr);
  EXPECT_EQ(lines[1]["screen"], "done");
  if (step.recipients) {
    EXPECT_EQ(lines[1]["sentTo"], 1);
  } else {
    EXPECT_TRUE(lines[1]["url"].is_string());
  }

  const Json second_run = svc.requests();
  EXPECT_EQ(count(second_run, "POST", "/transfers"), 0u) << "a second transfer was made";
  EXPECT_EQ(count(second_run, "POST", "/recipients"), 0u) << "the recipients were added again";
  for (const auto& [session, parts] : part_puts(second_run)) {
    for (int n : parts) {
      EXPECT_EQ(verified[session].count(n), 0u) << "part " << n << " was verified already";
    }
  }
  const Json record = svc.transfer(transfer);
  ASSERT_EQ(record["sessions"].size(), 2u);
  const std::string session_a = record["sessions"][0], session_b = record["sessions"][1];
  if (step.first_file_done) {
    EXPECT_EQ(part_puts(second_run).count(session_a), 0u) << "the finished file was sent again";
  }
  if (step.all_files_done) {
    EXPECT_TRUE(part_puts(second_run).empty()) << "parts were sent after every file was through";
  }
  if (step.stored_not_verified) {
    // Storage took all 24 parts in the first run and the service verified
    // none: the journal's ETags alone spared them.
    EXPECT_EQ(part_puts(first_run).size(), 2u);
    EXPECT_TRUE(verified.empty() || (verified[session_a].empty() && verified[session_b].empty()));
    EXPECT_TRUE(part_puts(second_run).empty()) << "a stored part was sent again";
    EXPECT_EQ(count(second_run, "POST", "/parts/complete"), 4u) << "20 and 4 parts in batches of 8";
  }
  if (step.first_file_verified) {
    EXPECT_GE(verified[session_a].size(), 8u);
    EXPECT_LT(part_puts(second_run)[session_a].size(), 20u) << "the first file was sent whole again";
  }
  EXPECT_EQ(svc.file_bytes(session_a), a);
  EXPECT_EQ(svc.file_bytes(session_b), b);
  EXPECT_TRUE(record["published"] == true);
  EXPECT_FALSE(std::filesystem::exists(journal)) << "the journal outlived the finished send";
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ResumeAfterKill,
    ::testing::Values(
        Step{"AfterCreate", false, {{"method", "POST"}, {"path", "/upload-sessions$"}}, false, false, false},
        Step{"AfterRecipients", true, {{"method", "POST"}, {"path", "/upload-sessions$"}}, false, false, false},
        Step{"MidFile", false, {{"method", "PUT"}, {"path", "^/storage/"}, {"part", 12}}, true, false, false},
        // The files go side by side: the second completion is held, once a
        // file is completed and every part of the other is verified.
        Step{"AfterAFileCompleted", false,
             {{"method", "POST"}, {"path", "/upload-sessions/[^/]+/complete$"}, {"skip", 1}}, false, true, true},
        Step{"StoredNotVerified", false, {{"method", "POST"}, {"path", "/parts/complete$"}, {"count", -1}}, false,
             false, false, true},
        Step{"BeforePublish", false, {{"method", "POST"}, {"path", "/publish$"}}, false, true, true},
        Step{"BeforeShare", false, {{"method", "POST"}, {"path", "/public-share$"}}, false, true, true}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the offer at start

class ResumeOffer : public ::testing::Test {
 protected:
  test::DevService svc{service_options()};
  test::TempDir home;
  test::TempDir work;
  std::filesystem::path folder = home.path() / ".norv-desktop";
  std::shared_ptr<Controller> controller;

  // A window of its own, signed in and on its workspace.
  // `server` is the service's address as this window names it (svc.url() when empty).
  std::shared_ptr<Controller> open_window(const std::string& email = EMAIL, const std::string& server = "") {
    ControllerOptions o;
    o.server_url = server.empty() ? svc.url() : server;
    o.settings.home = home.path();
    o.settings.getenv = [](const std::string&) { return std::nullopt; };
    o.settings.system = System::other;
    o.tokens = std::make_shared<test::FixedTokenStore>(svc.issue_token(Json{{"email", email}, {"workspaces", {"ws-main"}}}));
    o.manifest_url = "";
    o.open_url = [](const std::string&) {};
    o.uploader.sleeper = [](double, const Event& stop) { return stop.is_set(); };
    o.uploader.jitter = [] { return 1.0; };
    o.uploader.scheduler_wait = 0.05;
    o.after_upload_delay = 0.01;
    auto window = std::make_shared<Controller>(std::move(o));
    window->attach([](const Json&) {});
    window->ready();
    EXPECT_TRUE(test::wait_for([&] { return window->snapshot()["workspaceReady"] == true; }));
    return window;
  }

  // The next start: the earlier window closes first, and its hold on the
  // journal goes with it.
  void start_controller(const std::string& email = EMAIL, const std::string& server = "") {
    if (controller) {
      controller->shutdown();
      controller.reset();
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(test::wait_for([&] { return JournalFile(folder).lock() != nullptr; }))
          << "the closed window still holds the journal";
    }
    controller = open_window(email, server);
  }

  // A send of `path` that fails at its publication: its journal stays.
  void leave_unfinished(const std::string& path) {
    svc.add_fault(Json{{"method", "POST"}, {"path", "/publish$"}, {"action", "status"}, {"status", 409}, {"count", -1}});
    controller->add_paths({path});
    controller->start();
    ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["error"].is_string(); }));
    ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
    svc.clear_faults();
  }

  std::vector<std::string> listed_names(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& f : snapshot["files"]) out.push_back(f["name"]);
    return out;
  }

  // A journal of a send with two files, the first one uploaded.
  Delivery unfinished() {
    Delivery d;
    d.workspace_id = "ws-main";
    for (const auto& [name, size] : {std::pair<const char*, int>{"a.txt", 10}, {"b.bin", 3000}}) {
      auto path = work.write(name, std::string(static_cast<std::size_t>(size), 'x')).string();
      auto st = file_status(path);
      auto file = std::make_shared<const LocalFile>(LocalFile{path, name, st->size, st->modified, new_file_id(), {}});
      d.sessions[file->id] = {"s-" + std::string(name), fingerprint(path, file->size)};
      d.files.push_back(file);
    }
    d.uploaded.insert(d.files[0]->id);
    d.transfer_id = "tr-earlier";
    return d;
  }
  void write_journal(const Delivery& d, const JournalOwner& owner) {
    std::filesystem::create_directories(folder);
    JournalFile(folder).write(d, owner);
  }
  JournalOwner owner() const { return {svc.url(), EMAIL}; }
};

TEST_F(ResumeOffer, AnUnusableJournalIsSetAsideAndTheWindowStartsAsUsual) {
  struct Case {
    const char* what;
    std::function<std::string(const Delivery&, const JournalOwner&)> text;
  } cases[] = {
      {"not JSON", [](const Delivery&, const JournalOwner&) { return std::string("{\"version\": 1, \"ser"); }},
      {"cut short",
       [](const Delivery& d, const JournalOwner& o) {
         auto t = journal_json(d, o).dump();
         return t.substr(0, t.size() - 10);
       }},
      {"a damaged field",
       [](const Delivery& d, const JournalOwner& o) {
         auto j = journal_json(d, o);
         j["files"][1]["size"] = "3000";
         return j.dump();
       }},
      {"empty", [](const Delivery&, const JournalOwner&) { return std::string(); }},
  };
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::flush();
    const std::size_t logged_before = test::read_file(logs.path() / "desktop.log").size();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string text = c.text(unfinished(), owner());
    std::ofstream(folder / JOURNAL_FILE, std::ios::binary) << text;
    start_controller();
    Json s = controller->snapshot();
    EXPECT_EQ(s["screen"], "select");
    EXPECT_EQ(s["resume"], nullptr);
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));
    EXPECT_EQ(test::read_file(folder / JOURNAL_SET_ASIDE), text);
    log::flush();
    std::string logged = test::read_file(logs.path() / "desktop.log").substr(logged_before);
    auto at = logged.rfind("kenara kondu");
    ASSERT_NE(at, std::string::npos);
    auto line = logged.substr(logged.rfind('\n', at) + 1, at - logged.rfind('\n', at));
    EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
  }
}

// A journal belongs to the account and server that made it. Another
// sign-in neither offers it nor sets it aside, the sends made there do not
// replace it, and the next sign-in of its owner offers it again.
TEST_F(ResumeOffer, AJournalOfAnotherOwnerWaitsForItsOwner) {
  // The same service under another name is another server to the window.
  const std::string elsewhere = std::regex_replace(svc.url(), std::regex("127\\.0\\.0\\.1"), "localhost");
  ASSERT_NE(elsewhere, svc.url());
  struct Case {
    const char* what;
    std::string email;
    std::string server;
  } cases[] = {
      {"another account", "baska@example.com", ""},
      {"another server", EMAIL, elsewhere},
      {"an account the service names without an e-mail", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    write_journal(unfinished(), owner());
    const std::string kept = test::read_file(folder / JOURNAL_FILE);

    start_controller(c.email, c.server);
    EXPECT_EQ(controller->snapshot()["resume"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_SET_ASIDE)) << "set aside as if damaged";
    // A send of this account, with a journal of its own, from start to link.
    controller->add_paths({work.write("baska.txt", "başka hesap").string()});
    ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["files"].size() == 1; }));
    controller->start();
    ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["screen"] == "done"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));

    start_controller();
    ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }))
        << "the owner was not offered its send";
    EXPECT_EQ(controller->snapshot()["resume"]["count"], 2);
    EXPECT_EQ(test::read_file(folder / JOURNAL_FILE), kept);
    controller->discard_resume();
  }
}

TEST_F(ResumeOffer, OffersTheSendWithItsFilesAndBytesLeftAndDropsItOnRequest) {
  write_journal(unfinished(), owner());
  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  EXPECT_EQ(controller->snapshot()["resume"], (Json{{"count", 2}, {"left", "2.9 KB"}, {"error", nullptr}}));

  // The offer belongs to the journal's workspace.
  controller->select_workspace("ws-other");
  EXPECT_EQ(controller->snapshot()["resume"], nullptr);
  controller->select_workspace("ws-main");
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));

  controller->discard_resume();
  EXPECT_EQ(controller->snapshot()["resume"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));
  controller->resume();
  EXPECT_FALSE(controller->is_uploading());
}

TEST_F(ResumeOffer, AFileThatChangedIsNamedAndTheResumeRefused) {
  // Changed before the start: the offer names it and has nothing to resume.
  Delivery d = unfinished();
  write_journal(d, owner());
  std::ofstream(d.files[1]->path, std::ios::app) << "more";
  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  EXPECT_EQ(controller->snapshot()["resume"]["error"],
            "b.bin değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez.");
  controller->resume();
  EXPECT_FALSE(controller->is_uploading());
  EXPECT_EQ(controller->snapshot()["screen"], "select");
  EXPECT_TRUE(std::filesystem::exists(folder / JOURNAL_FILE)) << "only Vazgeç drops the journal";

  // Removed between the offer and the resume: refused at the resume.
  d = unfinished();
  write_journal(d, owner());
  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  EXPECT_EQ(controller->snapshot()["resume"]["error"], nullptr);
  std::filesystem::remove(d.files[0]->path);
  controller->resume();
  EXPECT_FALSE(controller->is_uploading());
  EXPECT_EQ(controller->snapshot()["resume"]["error"],
            "a.txt değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez.");
  EXPECT_TRUE(svc.requests().empty() || [&] {
    for (const auto& r : svc.requests()) {
      if (std::string(r["path"]).find("tr-earlier") != std::string::npos) return false;
    }
    return true;
  }());
}

TEST_F(ResumeOffer, AFailedSendKeepsItsJournalAndResetDropsIt) {
  start_controller();
  auto path = work.write("c.bin", std::string(2 * PART, 'c')).string();
  svc.add_fault(Json{{"method", "POST"}, {"path", "/publish$"}, {"action", "status"}, {"status", 409}, {"count", -1}});
  controller->add_paths({path});
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["error"].is_string(); }));
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  const Journal j = parse_journal(test::read_file(folder / JOURNAL_FILE));
  EXPECT_EQ(j.owner, owner());
  EXPECT_EQ(j.delivery.uploaded.size(), 1u);
  EXPECT_FALSE(j.delivery.published);

  controller->reset();
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));

  // A send that ends with its link leaves no journal.
  svc.clear_faults();
  controller->add_paths({path});
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["screen"] == "done"; }, std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));
}

// Two windows of one user: the one that holds the journal offers and writes
// it; the other neither offers it nor touches it, and says nothing of it.
TEST_F(ResumeOffer, ASecondWindowKeepsOutOfTheJournal) {
  write_journal(unfinished(), owner());
  const std::string kept = test::read_file(folder / JOURNAL_FILE);
  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));

  auto second = open_window();
  Json s = second->snapshot();
  EXPECT_EQ(s["resume"], nullptr) << "a second window offered the send the first one owns";
  EXPECT_EQ(s["error"], nullptr);
  second->add_paths({work.write("yeni.txt", "yeni").string()});
  ASSERT_TRUE(test::wait_for([&] { return second->snapshot()["files"].size() == 1; }));
  second->start();
  ASSERT_TRUE(test::wait_for([&] { return second->snapshot()["screen"] == "done"; }, std::chrono::seconds(30)));
  EXPECT_EQ(test::read_file(folder / JOURNAL_FILE), kept) << "the second window wrote or removed the journal";
  second->reset();
  EXPECT_EQ(test::read_file(folder / JOURNAL_FILE), kept);
  EXPECT_FALSE(second->can_resume_later()) << "its sends have no journal to resume from";

  controller->discard_resume();
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));
}

// A journal that is there but cannot be read right now (another program
// holds it) is left as it is: a warning, no offer, nothing set aside.
TEST_F(ResumeOffer, AJournalThatCannotBeReadNowIsLeftAlone) {
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  std::filesystem::create_directories(folder / JOURNAL_FILE);  // opens, but no read succeeds
  start_controller();
  EXPECT_EQ(controller->snapshot()["resume"], nullptr);
  EXPECT_EQ(controller->snapshot()["error"], nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(folder / JOURNAL_FILE));
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_SET_ASIDE));
  log::flush();
  const std::string logged = test::read_file(logs.path() / "desktop.log");
  auto at = logged.rfind("şu an okunamadı");
  ASSERT_NE(at, std::string::npos) << logged;
  auto line = logged.substr(logged.rfind('\n', at) + 1, at - logged.rfind('\n', at));
  EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
}

// A journal write that fails is shown, closing then warns that the send
// starts over, and a later write that succeeds mends it.
TEST_F(ResumeOffer, AJournalThatCannotBeWrittenIsToldUntilAWriteSucceeds) {
  start_controller();
  std::filesystem::create_directories(folder / (std::string(JOURNAL_FILE) + ".tmp"));  // no write can succeed
  leave_unfinished(work.write("c.bin", std::string(2 * PART, 'c')).string());
  EXPECT_EQ(controller->snapshot()["journalFailed"], true);
  EXPECT_FALSE(controller->can_resume_later());
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));

  std::filesystem::remove(folder / (std::string(JOURNAL_FILE) + ".tmp"));
  svc.add_fault(Json{{"method", "POST"}, {"path", "/public-share$"}, {"action", "status"}, {"status", 500}, {"count", -1}});
  controller->retry();  // the publication is marked and written; the link fails
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["error"].is_string(); }));
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  EXPECT_EQ(controller->snapshot()["journalFailed"], false);
  EXPECT_TRUE(controller->can_resume_later());
  EXPECT_TRUE(parse_journal(test::read_file(folder / JOURNAL_FILE)).delivery.published);
}

// Linux names are bytes: a file whose name is no UTF-8 (an old archive, a
// Latin-1 disk) is sent with its journal kept at every step, offered again
// after a restart, resumed, and kept in the history byte for byte.
TEST_F(ResumeOffer, AFileNamedInAnotherEncodingKeepsItsJournal) {
  const std::string name = "eski ar\xFEiv caf\xE9.bin";
  start_controller();
  const auto path = work.write(name, std::string(2 * PART, 'e')).string();
  leave_unfinished(path);
  EXPECT_EQ(controller->snapshot()["journalFailed"], false);
  const Journal j = parse_journal(test::read_file(folder / JOURNAL_FILE));
  ASSERT_EQ(j.delivery.files.size(), 1u);
  EXPECT_EQ(j.delivery.files[0]->path, path);
  EXPECT_EQ(j.delivery.files[0]->name, name);

  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  EXPECT_EQ(controller->snapshot()["resume"]["error"], nullptr);
  controller->resume();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["screen"] == "done"; }, std::chrono::seconds(30)));
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE));
  start_controller();
  ASSERT_EQ(controller->snapshot()["history"].size(), 1u);
  EXPECT_EQ(controller->snapshot()["history"][0]["names"], Json::array({name}));
}

// Files listed while the offer stands wait for the next send: the resumed
// transfer carries only the journal's files, and the new one stays listed.
TEST_F(ResumeOffer, FilesListedDuringTheOfferWaitForTheNextSend) {
  start_controller();
  leave_unfinished(work.write("c.bin", std::string(2 * PART, 'c')).string());
  const std::string transfer = *parse_journal(test::read_file(folder / JOURNAL_FILE)).delivery.transfer_id;

  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  controller->add_paths({work.write("yeni.txt", "sonra").string()});
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["files"].size() == 1; }));
  svc.clear_requests();
  controller->resume();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["screen"] == "done"; }, std::chrono::seconds(30)));
  for (const auto& r : svc.requests()) {
    EXPECT_NE(r["method"], "PUT") << "a part went out, though the journal's file was through";
    if (r["body"].is_object()) {
      EXPECT_NE(r["body"].value("name", ""), "yeni.txt") << r["path"];
    }
  }
  EXPECT_EQ(svc.transfer(transfer)["sessions"].size(), 1u);
  EXPECT_EQ(controller->snapshot()["queued"], 1);
  controller->reset();
  EXPECT_EQ(listed_names(controller->snapshot()), std::vector<std::string>{"yeni.txt"});
}

// A new send while an earlier one is offered: the earlier journal stays until
// the new transfer exists, and only then the new send's journal replaces it.
TEST_F(ResumeOffer, ANewSendReplacesTheOfferedJournalOnlyOnceItsTransferExists) {
  write_journal(unfinished(), owner());
  const std::string kept = test::read_file(folder / JOURNAL_FILE);
  start_controller();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["resume"].is_object(); }));
  svc.add_fault(Json{{"method", "POST"}, {"path", "/transfers$"}, {"action", "status"}, {"status", 500}, {"count", 1}});
  svc.add_fault(Json{{"method", "POST"}, {"path", "/publish$"}, {"action", "status"}, {"status", 409}, {"count", -1}});
  controller->add_paths({work.write("yeni.bin", std::string(PART, 'y')).string()});
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["files"].size() == 1; }));
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["error"].is_string(); }));
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  EXPECT_EQ(controller->snapshot()["resume"], nullptr);
  EXPECT_EQ(test::read_file(folder / JOURNAL_FILE), kept) << "replaced before the new transfer existed";

  controller->retry();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["error"].is_string(); }));
  ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }));
  const Journal now = parse_journal(test::read_file(folder / JOURNAL_FILE));
  EXPECT_NE(now.delivery.transfer_id, "tr-earlier");
  ASSERT_EQ(now.delivery.files.size(), 1u);
  EXPECT_EQ(now.delivery.files[0]->name, "yeni.bin");
}

}  // namespace
}  // namespace norv
