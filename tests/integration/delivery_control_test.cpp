// The Controller's side of a send against the development service: starting,
// the outcomes on the screen, retry, reset during a send, opening the transfer.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "devservice.hpp"
#include "base/log.hpp"
#include "send/journal.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

constexpr std::int64_t PART = 64 * 1024;

class NoTokens : public TokenStore {
 public:
  std::optional<std::string> load_token() override { return std::nullopt; }
  void save_token(const std::string&) override {}
  void clear_token() override {}
};

class DeliveryControlConcurrency : public ::testing::Test {
 protected:
  explicit DeliveryControlConcurrency(test::DevServiceOptions service = {}) : svc(std::move(service)) {}

  void SetUp() override { make_controller(); }

  // A new Controller on the service; `adjust` changes its options first.
  void make_controller(const std::function<void(ControllerOptions&)>& adjust = {}) {
    ControllerOptions o;
    o.server_url = svc.url();
    o.settings.home = home.path();
    o.settings.getenv = [](const std::string&) { return std::nullopt; };
    o.settings.system = System::other;
    o.tokens = std::make_shared<NoTokens>();
    o.manifest_url = "";
    o.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      opened.push_back(url);
    };
    std::string token = svc.issue_token();
    o.client_factory = [token](const std::string& url, std::optional<std::string>, std::function<void()> on_unauth) {
      return std::make_shared<ApiClient>(url, token, std::move(on_unauth));
    };
    o.uploader.sleeper = [this](double seconds, const Event& stop) {
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      return stop.is_set();
    };
    o.uploader.jitter = [] { return 1.0; };
    o.uploader.scheduler_wait = 0.05;
    o.after_upload_delay = 0.01;
    if (adjust) adjust(o);
    controller = std::make_shared<Controller>(std::move(o));
    controller->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      pushes.push_back(s);
    });
  }

  std::string file(const std::string& name, std::int64_t size) {
    return files.write(name, std::string(static_cast<std::size_t>(size), 'n')).string();
  }

  void ready_to_send(const std::vector<std::string>& paths) {
    controller->add_paths(paths);
    controller->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
  }

  // Waits until the shown progress has not changed for `still`; false after 30 s.
  bool progress_still(std::chrono::milliseconds still) {
    Json last = controller->snapshot()["progress"];
    auto since = std::chrono::steady_clock::now();
    return test::wait_for(
        [&] {
          Json now = controller->snapshot()["progress"];
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= still;
        },
        std::chrono::seconds(30));
  }

  // Waits until the run's worker has ended.
  bool finished() {
    return test::wait_for([&] { return !controller->is_uploading(); });
  }

  std::size_t push_count() {
    std::lock_guard lock(mutex);
    return pushes.size();
  }

  std::size_t count_requests(const std::string& method, const std::string& tail) {
    std::size_t n = 0;
    for (const auto& r : svc.requests()) {
      std::string path = r["path"];
      if (r["method"] == method && path.size() >= tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  }

  test::DevService svc;
  test::TempDir home;
  test::TempDir files;
  std::shared_ptr<Controller> controller;
  std::mutex mutex;
  std::vector<Json> pushes;
  std::vector<std::string> opened;
  std::vector<double> waits;  // back-off waits the engine asked for
};

TEST_F(DeliveryControlConcurrency, StartDoesNothingWithoutWhatASendNeeds) {
  struct Case {
    const char* what;
    bool with_file;
    Json state;
  } cases[] = {
      {"empty list", false, {{"workspaceId", "ws-main"}, {"workspaceReady", true}}},
      {"no workspace", true, {{"workspaceId", ""}, {"workspaceReady", true}}},
      {"workspace not ready", true, {{"workspaceId", "ws-main"}, {"workspaceReady", false}}},
      {"storage blocked", true, {{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"storageBlocked", true}}},
  };
  std::string path = file("a.txt", 10);
  for (const auto& c : cases) {
    SetUp();
    if (c.with_file) controller->add_paths({path});
    controller->set(c.state);
    auto before = push_count();
    controller->start();
    EXPECT_EQ(push_count(), before) << c.what;
    EXPECT_FALSE(controller->is_uploading()) << c.what;
  }
  EXPECT_EQ(count_requests("POST", "/transfers"), 0u);
}

TEST_F(DeliveryControlConcurrency, SendEndsOnTheDoneScreenAndOpensItsTransfer) {
  ready_to_send({file("rapor.pdf", 3 * PART + 5), file("b.txt", 7)});
  // Held PUT replies keep the sent bytes on screen long enough for a progress entry.
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 150}, {"count", -1}});
  controller->open_transfer();  // no send yet: nothing happens
  controller->start();
  controller->start();  // a second quick start launches nothing
  Json launched = controller->snapshot();
  ASSERT_TRUE(finished());
  EXPECT_EQ(launched["screen"], "uploading");
  Json s = controller->snapshot();
  ASSERT_EQ(s["screen"], "done") << s.dump();
  EXPECT_TRUE(s["url"].is_string());
  EXPECT_EQ(s["title"], "rapor.pdf ve 1 dosya");
  EXPECT_TRUE(s["progress"].is_null());
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["sentTo"], 0);
  EXPECT_EQ(count_requests("POST", "/transfers"), 1u);
  settings::Context ctx;
  ctx.home = home.path();
  ctx.getenv = [](const std::string&) { return std::nullopt; };
  ctx.system = System::other;
  EXPECT_EQ(settings::load_prefs(ctx)["workspaceId"], "ws-main");

  // Progress entries went out while sending, with percent and formatted sizes.
  bool saw_progress = false;
  {
    std::lock_guard lock(mutex);
    for (const auto& p : pushes) {
      if (p["progress"].is_object() && p["progress"]["percent"].get<int>() > 0) {
        saw_progress = true;
        EXPECT_EQ(p["progress"]["total"], "192.0 KB");
        EXPECT_LE(p["progress"]["percent"].get<int>(), 100);
      }
    }
  }
  EXPECT_TRUE(saw_progress);

  controller->open_transfer();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(svc.url() + "/w/ws-main/transfers/", 0), 0u) << opened[0];
  controller->reset();
  controller->open_transfer();
  EXPECT_EQ(opened.size(), 1u);
}

// A send that ends with its link, or with its recipients, is kept in the
// history: shown at once, found again by the same account after a restart,
// never by another account; removed on request; its link opened in the browser.
TEST_F(DeliveryControlConcurrency, FinishedSendsAreKeptInTheHistoryOfTheirAccount) {
  const std::string ayse = "ayşe@örnek.test";
  controller->load_history(ayse);
  controller->set(Json{{"email", ayse}, {"workspaceName", "Tasarım Ekibi"}});
  ready_to_send({file("sunum.pdf", 2 * PART + 1), file("çizim.png", 10), file("notlar.txt", 20), file("d.txt", 30)});
  controller->start();
  ASSERT_TRUE(finished());
  Json s = controller->snapshot();
  ASSERT_EQ(s["screen"], "done") << s.dump();
  ASSERT_EQ(s["history"].size(), 1u);
  Json link = s["history"][0];
  EXPECT_EQ(link["url"], s["url"]);
  EXPECT_EQ(link["count"], 4);
  EXPECT_EQ(link["names"], Json::array({"sunum.pdf", "çizim.png", "notlar.txt"}));
  EXPECT_EQ(link["size"], format_bytes(2 * PART + 1 + 60));
  EXPECT_EQ(link["workspace"], "Tasarım Ekibi");
  ASSERT_TRUE(link["expiresAt"].is_string());
  EXPECT_GT(parse_iso(link["expiresAt"].get<std::string>()) - parse_iso(link["sentAt"].get<std::string>()),
            30 * 86400 - 1) << "the chosen lifetime, 30 days";

  // The second send goes to a recipient: no link, the address is kept.
  controller->reset();
  controller->add_paths({file("teklif.pdf", 5)});
  ASSERT_EQ(controller->add_email(Json("deniz@example.com")), std::nullopt);
  controller->start();
  ASSERT_TRUE(finished());
  s = controller->snapshot();
  ASSERT_EQ(s["screen"], "done") << s.dump();
  ASSERT_EQ(s["history"].size(), 2u);
  EXPECT_TRUE(s["history"][0]["url"].is_null());
  EXPECT_TRUE(s["history"][0]["expiresAt"].is_null());
  EXPECT_EQ(s["history"][0]["recipients"], Json::array({"deniz@example.com"}));
  EXPECT_EQ(s["history"][1]["id"], link["id"]) << "newest first";

  // The next start of the same account finds both; another account none.
  make_controller();
  controller->load_history(ayse);
  EXPECT_EQ(controller->snapshot()["history"].size(), 2u);
  EXPECT_EQ(controller->snapshot()["history"][1]["url"], link["url"]);
  controller->open_history(link["id"].get<std::string>());
  controller->open_history(controller->snapshot()["history"][0]["id"].get<std::string>());  // no link: nothing opens
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened, std::vector<std::string>{link["url"].get<std::string>()});
  }
  controller->remove_history(link["id"].get<std::string>());
  EXPECT_EQ(controller->snapshot()["history"].size(), 1u);
  controller->load_history("mehmet@örnek.test");
  EXPECT_EQ(controller->snapshot()["history"], Json::array());
  controller->load_history(ayse);
  EXPECT_EQ(controller->snapshot()["history"].size(), 1u) << "the removal was kept";
}

// Pause and go on: the part transfers stop at once, the transfer and its
// journal stay (written whole, with every part storage took), nothing holds
// the machine awake, and going on sends only what the service lacks.
TEST_F(DeliveryControlConcurrency, APausedSendGoesOnWithTheSameTransferAndSendsNoStoredPartAgain) {
  std::vector<SendEvent::Kind> events;
  controller->attach_send_watch([&](const SendEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e.kind);
  });
  controller->set(Json{{"email", "ayse@ornek.test"}});
  ready_to_send({file("büyük.bin", 12 * PART + 9)});
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 100}, {"count", -1}});
  controller->pause();  // nothing runs: nothing to pause
  EXPECT_EQ(controller->snapshot()["paused"], false);
  controller->start();
  // The part numbers the service verified, and those PUT, in records [from, end).
  auto verified_parts = [&](std::size_t from) {
    std::set<int> out;
    auto records = svc.requests();
    for (std::size_t i = from; i < records.size(); ++i) {
      const auto& r = records[i];
      if (r["path"].get<std::string>().find("/parts/complete") == std::string::npos || r["status"] != 200) continue;
      for (const auto& p : r["body"]["parts"]) out.insert(p["partNumber"].get<int>());
    }
    return out;
  };
  auto put_parts = [&](std::size_t from) {
    std::multiset<int> out;
    auto records = svc.requests();
    for (std::size_t i = from; i < records.size(); ++i) {
      std::string path = records[i]["path"];
      if (records[i]["method"] == "PUT" && path.rfind("/storage/", 0) == 0) out.insert(std::stoi(path.substr(path.rfind('/') + 1)));
    }
    return out;
  };
  ASSERT_TRUE(test::wait_for([&] { return verified_parts(0).size() >= 1; }, std::chrono::seconds(30)));
  controller->pause();
  EXPECT_NE(controller->snapshot()["paused"], false);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["paused"] == true; }));
  Json s = controller->snapshot();
  EXPECT_EQ(s["screen"], "uploading");
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_TRUE(s["progress"].is_object()) << "the progress so far stays";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<SendEvent::Kind>{SendEvent::Kind::started, SendEvent::Kind::finished}))
        << "the machine may sleep while paused";
  }
  // The journal holds the transfer and every part the service verified.
  auto folder = home.path() / ".norv-desktop";
  Journal journal = parse_journal(test::read_file(folder / JOURNAL_FILE));
  ASSERT_TRUE(journal.delivery.transfer_id.has_value());
  const std::size_t paused_at = svc.requests().size();
  const auto verified = verified_parts(0);
  ASSERT_EQ(journal.delivery.stored.size(), 1u);
  for (int n : verified) EXPECT_TRUE(journal.delivery.stored.begin()->second.count(n)) << "part " << n;

  // Going on ends with the link of the same transfer, and no part the
  // service had verified goes out again.
  const auto transfers = count_requests("POST", "/transfers");
  controller->continue_send();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["screen"] == "done"; }, std::chrono::seconds(60)));
  ASSERT_TRUE(finished());
  s = controller->snapshot();
  EXPECT_TRUE(s["url"].is_string());
  EXPECT_EQ(s["paused"], false);
  EXPECT_EQ(count_requests("POST", "/transfers"), transfers) << "the same transfer";
  const auto sent_after = put_parts(paused_at);
  for (int n : verified) EXPECT_EQ(sent_after.count(n), 0u) << "verified part " << n << " sent again";
  const auto every_put = put_parts(0);
  const std::set<int> all(every_put.begin(), every_put.end());
  EXPECT_EQ(all.size(), 13u) << "every part went out";
  EXPECT_FALSE(std::filesystem::exists(folder / JOURNAL_FILE)) << "the link ends the journal";
}

// The last calls of a send (publication, link) are not stopped: a link that
// the service made while the user paused or stopped the send is the send's
// link all the same. After a pause the done screen shows it; after a stop the
// history keeps it. Either way it is in the history at once and after a
// restart, and nothing is offered again.
TEST_F(DeliveryControlConcurrency, ALinkMadeWhileTheSendWasStoppedIsShownAndKept) {
  struct Case {
    const char* what;
    const char* held;  // the call held while the send is stopped
    bool pause;        // pause, or stop ("Durdur")
  } cases[] = {
      {"paused during the link", "/public-share$", true},
      {"paused during the publication", "/publish$", true},
      {"stopped during the link", "/public-share$", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = "kisi" + std::to_string(++n) + "@ornek.test";
    make_controller();
    controller->load_history(email);
    controller->set(Json{{"email", email}});
    ready_to_send({file("sunum-" + std::to_string(n) + ".pdf", PART + 5)});
    const auto shares = count_requests("POST", "/public-share");
    {
      test::HeldRequests held(svc, Json{{"method", "POST"}, {"path", c.held}});
      controller->start();
      ASSERT_TRUE(held.wait_holding());
      if (c.pause) {
        controller->pause();
        EXPECT_EQ(controller->snapshot()["paused"], "pausing");
      } else {
        controller->reset();
      }
      held.release();
      ASSERT_TRUE(finished());
    }
    ASSERT_EQ(count_requests("POST", "/public-share"), shares + 1);
    Json s = controller->snapshot();
    ASSERT_EQ(s["history"].size(), 1u) << s.dump();
    const Json link = s["history"][0]["url"];
    ASSERT_TRUE(link.is_string());
    if (c.pause) {
      EXPECT_EQ(s["screen"], "done");
      EXPECT_EQ(s["url"], link);
      EXPECT_EQ(s["paused"], false);
      EXPECT_TRUE(s["error"].is_null());
    } else {
      EXPECT_EQ(s["screen"], "select");
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".norv-desktop" / JOURNAL_FILE)) << "the send would be offered again";

    // The next start: the same link in the history, nothing to resume.
    make_controller();
    controller->load_history(email);
    controller->load_journal(email);
    s = controller->snapshot();
    ASSERT_EQ(s["history"].size(), 1u);
    EXPECT_EQ(s["history"][0]["url"], link);
    EXPECT_TRUE(s["resume"].is_null());
  }
}

TEST_F(DeliveryControlConcurrency, StoppingAPausedSendDropsItsJournal) {
  controller->set(Json{{"email", "ayse@ornek.test"}});
  ready_to_send({file("a.bin", 6 * PART)});
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 100}, {"count", -1}});
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return count_requests("PUT", "/1") + count_requests("PUT", "/2") > 0; },
                             std::chrono::seconds(30)));
  controller->pause();
  ASSERT_TRUE(test::wait_for([&] { return controller->snapshot()["paused"] == true; }));
  controller->reset();  // "Durdur"
  Json s = controller->snapshot();
  EXPECT_EQ(s["screen"], "select");
  EXPECT_EQ(s["paused"], false);
  EXPECT_EQ(s["files"].size(), 1u) << "the files stay listed";
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".norv-desktop" / JOURNAL_FILE));
  controller->continue_send();  // nothing paused any more
  EXPECT_FALSE(controller->is_uploading());
}

TEST_F(DeliveryControlConcurrency, OpenTransferWhileTheSendCreatesItsTransfer) {
  ready_to_send({file("a.txt", 10)});
  // The page's calls come while the service holds the transfer's creation:
  // there is nothing to open yet.
  test::HeldRequests creation(svc, {{"method", "POST"}, {"path", "/transfers$"}, {"action", "delay"}});
  controller->start();
  ASSERT_TRUE(creation.wait_fired());
  for (int i = 0; i < 3; ++i) controller->open_transfer();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(opened.empty()) << opened.front();
  }
  creation.release();
  // And while the rest of the send runs, and after it: always its one transfer.
  while (controller->is_uploading()) controller->open_transfer();
  controller->open_transfer();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(opened.empty());
  for (const auto& address : opened) EXPECT_EQ(address, opened.back());
  EXPECT_EQ(opened.back().rfind(svc.url() + "/w/ws-main/transfers/tr-", 0), 0u) << opened.back();
}

TEST_F(DeliveryControlConcurrency, FailureOfTheSecondFileThenRetryResumes) {
  // The files go side by side: the second file's back-off waits until the
  // journal keeps the first one as uploaded, so that its failure finds the
  // first file through.
  const auto journal = home.path() / ".norv-desktop" / JOURNAL_FILE;
  make_controller([&journal](ControllerOptions& o) {
    o.uploader.sleeper = [journal](double, const Event& stop) {
      EXPECT_TRUE(test::wait_for(
          [&] { return test::read_file(journal).find("\"step\":\"uploaded\"") != std::string::npos; }));
      return stop.is_set();
    };
  });
  ready_to_send({file("one.txt", 100), file("two.txt", PART + 200)});  // only two.txt has a part 2
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/[^/]+/2$"}, {"action", "status"}, {"status", 500},
                 {"count", 6}});
  controller->start();
  ASSERT_TRUE(finished());
  Json s = controller->snapshot();
  EXPECT_EQ(s["screen"], "uploading");
  EXPECT_EQ(s["error"], "Parça yüklenemedi (HTTP 500).");
  EXPECT_EQ(s["canRetry"], true);

  controller->retry();
  ASSERT_TRUE(finished());
  s = controller->snapshot();
  EXPECT_EQ(s["screen"], "done") << s.dump();
  EXPECT_EQ(count_requests("POST", "/transfers"), 1u);
  EXPECT_EQ(count_requests("POST", "/upload-sessions"), 3u);  // one, two, two again
}

// Four files in flight when the send is reset, and again when one of them
// fails; the retry finishes the same transfer. Run under ThreadSanitizer.
TEST_F(DeliveryControlConcurrency, FilesInFlightThroughAResetAFailureAndARetry) {
  // Replies held a little, so that several files are under way at once.
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 40}, {"count", -1}});
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(file("dosya-" + std::to_string(i) + ".bin", (i % 3 + 1) * PART + i));
  ready_to_send(paths);
  // Sessions whose parts storage has taken, from the service's records.
  auto sessions_with_puts = [&] {
    std::set<std::string> sessions;
    for (const auto& r : svc.requests()) {
      const std::string path = r["path"];
      if (r["method"] == "PUT" && path.rfind("/storage/", 0) == 0) sessions.insert(path.substr(9, path.rfind('/') - 9));
    }
    return sessions.size();
  };
  controller->start();
  ASSERT_TRUE(test::wait_for([&] { return sessions_with_puts() >= 3; }, std::chrono::seconds(30)));
  controller->reset();
  EXPECT_EQ(controller->snapshot()["screen"], "select");
  ASSERT_TRUE(finished());
  EXPECT_EQ(controller->snapshot()["files"].size(), paths.size()) << "the stopped send keeps its files";

  // A new send of the same files; a session's completion fails while the others are in flight.
  svc.clear_requests();
  svc.add_fault({{"method", "POST"}, {"path", "/upload-sessions/[^/]+/complete$"}, {"action", "status"},
                 {"status", 500}, {"skip", 2}, {"count", 1}});
  controller->set(Json{{"workspaceReady", true}});
  controller->start();
  ASSERT_TRUE(finished());
  Json s = controller->snapshot();
  EXPECT_EQ(s["screen"], "uploading") << s.dump();
  EXPECT_EQ(s["canRetry"], true) << s.dump();
  EXPECT_TRUE(s["error"].is_string()) << s.dump();

  controller->retry();
  ASSERT_TRUE(finished());
  s = controller->snapshot();
  ASSERT_EQ(s["screen"], "done") << s.dump();
  EXPECT_EQ(count_requests("POST", "/transfers"), 1u) << "the retry made a transfer of its own";
  std::string transfer;
  for (const auto& r : svc.requests()) {
    const std::string path = r["path"];
    if (path.find("/publish") != std::string::npos) transfer = path.substr(0, path.rfind('/'));
  }
  const Json record = svc.transfer(transfer.substr(transfer.rfind('/') + 1));
  ASSERT_EQ(record["sessions"].size(), paths.size());
  for (const auto& session : record["sessions"]) EXPECT_EQ(svc.session(session)["state"], "COMPLETED");
}

TEST_F(DeliveryControlConcurrency, OutcomesThatCannotBeRetried) {
  // A file that vanished before its fingerprint.
  std::string gone = file("gone.txt", 10);
  ready_to_send({gone});
  std::filesystem::remove(gone);
  controller->start();
  ASSERT_TRUE(finished());
  Json s = controller->snapshot();
  EXPECT_EQ(s["error"], "Dosyalardan biri okunamadı. Taşınmış veya silinmiş olabilir; baştan başlayın.");
  EXPECT_EQ(s["canRetry"], false);
  // Back to the list: the vanished file is not listed again, and the user is told.
  controller->reset();
  s = controller->snapshot();
  EXPECT_TRUE(s["files"].empty()) << s.dump();
  EXPECT_EQ(s["skipped"], Json::array({"gone.txt (okunamadı)"}));

  // A 401 during the run: the sign-out shows its own screen and text; the run adds nothing.
  controller->reset();
  ready_to_send({file("x.txt", 10)});
  svc.add_fault({{"path", "/upload-sessions$"}, {"action", "unauthorized"}, {"count", 1}});
  controller->start();
  ASSERT_TRUE(finished());
  s = controller->snapshot();
  EXPECT_EQ(s["screen"], "signin") << s.dump();
  EXPECT_NE(s["error"], NETWORK_MESSAGE);
  EXPECT_EQ(s["canRetry"], false);
}

TEST_F(DeliveryControlConcurrency, AFileThatChangedDuringTheSendEndsItWithoutRetry) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool while_signing;  // changed while the service holds the first sign call, after the fingerprint
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"edited in place after it was listed", false,
       [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); }},
      {"removed while its parts are signed", true, [](const std::string& p) { fs::remove(p); }},
      {"cut shorter while its parts are signed", true, [](const std::string& p) { fs::resize_file(p, PART); }},
  };
  int serial = 0;
  for (const auto& c : cases) {
    make_controller();
    svc.clear_faults();
    svc.clear_requests();
    waits.clear();
    const std::string name = "rapor-" + std::to_string(++serial) + ".pdf";
    std::string path = file(name, 3 * PART + 5);
    ready_to_send({path});
    if (c.while_signing) {
      test::HeldRequests signing(svc, {{"method", "POST"}, {"path", "/parts/sign$"}, {"action", "delay"}});
      controller->start();
      ASSERT_TRUE(signing.wait_fired()) << c.what;
      c.change(path);
      signing.release();
    } else {
      c.change(path);
      controller->start();
    }
    ASSERT_TRUE(finished()) << c.what;
    Json s = controller->snapshot();
    EXPECT_EQ(s["error"], "\"" + name + "\" dosyası gönderim sırasında değişti veya okunamadı. Dosyayı listeden "
                          "çıkarıp yeniden ekleyin.")
        << c.what;
    EXPECT_EQ(s["canRetry"], false) << c.what;
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(waits.empty()) << c.what;
    }
    std::map<std::string, int> puts;
    for (const auto& r : svc.requests()) {
      if (r["method"] == "PUT") {
        EXPECT_EQ(++puts[r["path"]], 1) << c.what << ": " << r["path"];
      }
    }
  }
}

TEST_F(DeliveryControlConcurrency, RepliesThatCannotBeReadEndTheRunWithTheGenericText) {
  ASSERT_TRUE(log::setup(home.path() / "logs"));
  auto data = [](const Json& d) { return Json{{"isSuccess", true}, {"data", d}}; };
  auto detail = [&](const Json& session) {
    return Json{{"method", "GET"}, {"path", "/upload-sessions/[^/]+$"}, {"action", "status"}, {"status", 200},
                {"body", data(Json{{"session", session}})}};
  };
  const std::int64_t size = 3 * PART + 5;  // four parts at the service's part size
  struct Case {
    const char* what;
    Json fault;
  } cases[] = {
      {"transfer reply with data null",
       {{"method", "POST"}, {"path", "/transfers$"}, {"action", "status"}, {"status", 201}, {"body", data(nullptr)}}},
      {"session id of the wrong type",
       {{"method", "POST"}, {"path", "/upload-sessions$"}, {"action", "status"}, {"status", 201},
        {"body", data(Json{{"session", Json{{"id", 42}}}})}}},
      {"session detail without partCount", detail(Json{{"state", "CREATED"}, {"partSizeBytes", PART}})},
      {"part size 0", detail(Json{{"state", "CREATED"}, {"partSizeBytes", 0}, {"partCount", 1}})},
      {"too few parts for the file", detail(Json{{"state", "CREATED"}, {"partSizeBytes", PART}, {"partCount", 3}})},
      {"too many parts for the file", detail(Json{{"state", "CREATED"}, {"partSizeBytes", PART}, {"partCount", 5}})},
      {"a part size that is not a number",
       detail(Json{{"state", "CREATED"}, {"partSizeBytes", "65536"}, {"partCount", 4}})},
  };
  std::string path = file("rapor.pdf", size);
  for (const auto& c : cases) {
    make_controller();
    svc.clear_faults();
    svc.clear_requests();
    svc.add_fault(c.fault);
    ready_to_send({path});
    controller->start();
    ASSERT_TRUE(finished()) << c.what;
    Json s = controller->snapshot();
    EXPECT_EQ(s["screen"], "uploading") << c.what;
    EXPECT_EQ(s["error"], Json(UNEXPECTED)) << c.what << ": " << s.dump();
    EXPECT_EQ(s["canRetry"], true) << c.what;
    EXPECT_EQ(count_requests("POST", "/parts/sign"), 0u) << c.what;  // no part goes out on a session it cannot read
    log::flush();
    std::string text = test::read_file(home.path() / "logs" / "desktop.log");
    auto at = text.rfind(" ERROR norv_desktop.app: ");
    ASSERT_NE(at, std::string::npos) << c.what;
    EXPECT_NE(text.find('\n', at), std::string::npos) << c.what;  // the trace follows on the next line
    std::filesystem::remove(home.path() / "logs" / "desktop.log");
    ASSERT_TRUE(log::setup(home.path() / "logs"));
  }
}

TEST_F(DeliveryControlConcurrency, ResetStopsARunningSend) {
  ready_to_send({file("big.bin", 60 * PART)});
  controller->set(Json{{"days", 14}});
  // The first part goes through; every later one is held until the reset.
  test::HeldRequests parts(svc, {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay"}, {"count", -1},
                                 {"skip", 1}});
  controller->start();
  ASSERT_TRUE(test::wait_for([&] {
    auto p = controller->snapshot()["progress"];
    return p.is_object() && p["percent"].get<int>() > 0;
  }));
  ASSERT_TRUE(parts.wait_fired());
  std::string late = file("late.txt", 3);
  controller->add_paths({late});  // arrives during the upload: queued
  EXPECT_EQ(controller->snapshot()["queued"], 1);

  auto stop_at = std::chrono::steady_clock::now();
  controller->reset();
  Json s = controller->snapshot();
  EXPECT_EQ(s["screen"], "select");
  // The stopped send's file stays listed, and the one that waited follows it.
  ASSERT_EQ(s["files"].size(), 2u) << s["files"].dump();
  EXPECT_EQ(s["files"][0]["name"], "big.bin");
  EXPECT_EQ(s["files"][1]["name"], "late.txt");
  EXPECT_EQ(s["queued"], 0);
  EXPECT_EQ(s["days"], 14);
  EXPECT_EQ(s["workspaceId"], "ws-main");
  EXPECT_TRUE(s["progress"].is_null());
  ASSERT_TRUE(finished());
  std::cout << "send stopped " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count()
            << " s after reset\n";
  // The cancelled run changed nothing, not even with a report it was making
  // when reset came.
  s = controller->snapshot();
  EXPECT_EQ(s["screen"], "select");
  EXPECT_TRUE(s["progress"].is_null());
  EXPECT_TRUE(s["error"].is_null());
  controller->retry();  // no Delivery after reset
  EXPECT_FALSE(controller->is_uploading());
}

TEST_F(DeliveryControlConcurrency, ANewSendListsTheQueueAfterADoneSendAndKeepsTheFilesOfAFailedOne) {
  struct Case {
    const char* what;
    bool fail;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"done", false, {"late.txt"}},
      {"failed", true, {"sent.txt", "late.txt"}},
  };
  for (const auto& c : cases) {
    make_controller();
    svc.clear_faults();
    std::string sent = file("sent.txt", 100);
    ready_to_send({sent});
    if (c.fail) svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "status"}, {"status", 500}, {"count", -1}});
    // Held at the transfer's creation, so that a file arrives during the send.
    test::HeldRequests creation(svc, {{"method", "POST"}, {"path", "/transfers$"}, {"action", "delay"}});
    controller->start();
    ASSERT_TRUE(creation.wait_fired()) << c.what;
    controller->add_paths({file("late.txt", 5), sent});  // the sent file again: known, not queued twice
    creation.release();
    ASSERT_TRUE(finished());
    Json s = controller->snapshot();
    ASSERT_EQ(s["screen"], c.fail ? "uploading" : "done") << c.what << s.dump();
    EXPECT_EQ(s["queued"], 1) << c.what;
    controller->reset();
    s = controller->snapshot();
    std::vector<std::string> names;
    for (const auto& f : s["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, c.listed) << c.what;
    EXPECT_EQ(s["queued"], 0) << c.what;
  }
}

TEST_F(DeliveryControlConcurrency, TheWatchSeesEveryRunStartAndHowItEnded) {
  std::mutex m;
  std::vector<SendEvent> events;
  auto watch = [&](const SendEvent& e) {
    std::lock_guard lock(m);
    events.push_back(e);
    if (e.kind == SendEvent::Kind::finished) {
      EXPECT_TRUE(controller->is_uploading()) << "told before a new run can start";
    }
  };
  auto take = [&] {
    std::lock_guard lock(m);
    return std::exchange(events, {});
  };
  using O = SendEvent::Outcome;

  controller->attach_send_watch(watch);
  ready_to_send({file("rapor.pdf", 2 * PART)});
  controller->start();
  ASSERT_TRUE(finished());
  auto seen = take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, SendEvent::Kind::started);
  EXPECT_EQ(seen[1].kind, SendEvent::Kind::finished);
  EXPECT_EQ(seen[1].outcome, O::link);
  EXPECT_EQ(seen[1].title, "rapor.pdf");

  controller->reset();
  controller->add_paths({file("iki.txt", 10)});
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "status"}, {"status", 500}, {"count", -1}});
  controller->start();
  ASSERT_TRUE(finished());
  seen = take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].outcome, O::failed);
  EXPECT_EQ(seen[1].error, "Parça yüklenemedi (HTTP 500).");

  // Stopped by the user (its part held until then): nothing to tell.
  svc.clear_faults();
  test::HeldRequests part(svc, {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay"}, {"count", -1}});
  controller->retry();
  ASSERT_TRUE(test::wait_for([&] { return take().size() == 1; }));
  ASSERT_TRUE(part.wait_fired());
  controller->reset();
  ASSERT_TRUE(finished());
  seen = take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outcome, O::none);
}

TEST_F(DeliveryControlConcurrency, ProgressCarriesSpeedAndTimeLeftOnceTheyAreSteady) {
  // A clock that moves half a second at every reading.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  make_controller([ticks](ControllerOptions& o) {
    o.clock.monotonic = [ticks] { return 0.5 * ++*ticks; };
    o.render_interval = 0;
  });
  ready_to_send({file("video.bin", 40 * PART)});
  controller->start();
  ASSERT_TRUE(finished());
  ASSERT_EQ(controller->snapshot()["screen"], "done");
  std::lock_guard lock(mutex);
  std::vector<Json> progress;
  for (const auto& p : pushes) {
    if (p["progress"].is_object()) progress.push_back(p["progress"]);
  }
  ASSERT_GT(progress.size(), 10u);
  EXPECT_TRUE(progress.front()["speed"].is_null()) << "no figure at the start";
  EXPECT_TRUE(progress.front()["secondsLeft"].is_null());
  bool steady = false;
  for (const auto& p : progress) {
    if (!p["speed"].is_string()) continue;
    steady = true;
    EXPECT_TRUE(p["speed"].get<std::string>().ends_with("/sn")) << p.dump();
    if (p["percent"] != 100) {
      EXPECT_GE(p["secondsLeft"].get<std::int64_t>(), 1) << p.dump();
    }
  }
  EXPECT_TRUE(steady) << "a steady figure once two seconds of reports were in";
}

// Parts larger than the socket buffers, so that a PUT can be held in the middle of its body.
class DeliveryStopConcurrency : public DeliveryControlConcurrency {
 protected:
  static constexpr std::int64_t BIG_PART = 5 * 1024 * 1024;
  DeliveryStopConcurrency() : DeliveryControlConcurrency(big_parts()) {}
  static test::DevServiceOptions big_parts() {
    test::DevServiceOptions o;
    o.part_size = BIG_PART;
    return o;
  }
};

TEST_F(DeliveryStopConcurrency, ResetEndsTheSendAtOnceInEveryPhase) {
  // Each fault holds the send for a minute: only a stop that does not wait for it ends the worker in time.
  constexpr int HOLD_MS = 60'000;
  const Json storage_put{{"method", "PUT"}, {"path", "^/storage/"}};
  auto with = [](Json rule, const Json& more) {
    rule.update(more);
    return rule;
  };
  struct Case {
    const char* phase;
    Json fault;
  } cases[] = {
      {"signing", {{"method", "POST"}, {"path", "/parts/sign$"}, {"action", "delay"}, {"delayMs", HOLD_MS}}},
      {"a PUT mid-body", with(storage_put, {{"action", "stall"}, {"bytes", 0}, {"delayMs", HOLD_MS}})},
      {"a PUT waiting on a delayed reply", with(storage_put, {{"action", "delay_reply"}, {"delayMs", HOLD_MS}})},
      // The back-off after a failed PUT lasts a minute: its base times a factor of 60.
      {"a back-off wait", with(storage_put, {{"action", "status"}, {"status", 500}, {"count", -1}})},
      {"verification", {{"method", "POST"}, {"path", "/parts/complete$"}, {"action", "delay"}, {"delayMs", HOLD_MS}}},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // The production waits: the real back-off sleeper and the scheduler's half-second wait.
    make_controller([](ControllerOptions& o) {
      o.uploader = UploaderOptions{};
      o.uploader.jitter = [] { return 60.0; };
    });
    svc.clear_faults();
    svc.clear_requests();
    svc.add_fault(c.fault);
    ready_to_send({file("big-" + std::to_string(++serial) + ".bin", 2 * BIG_PART + 12345)});
    controller->start();
    // In the phase: its fault fired and no byte has moved for half a second.
    ASSERT_TRUE(test::wait_for([&] { return svc.faults()[0]["fired"].get<int>() >= 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(progress_still(std::chrono::milliseconds(500)));

    auto reset_at = std::chrono::steady_clock::now();
    controller->reset();
    EXPECT_EQ(controller->snapshot()["screen"], "select");
    if (!test::wait_for([&] { return !controller->is_uploading(); }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "the send still runs 10 s after reset";
      continue;
    }
    std::cout << c.phase << ": the worker ended "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - reset_at).count()
              << " s after reset\n";

    // A new send starts at once and goes through.
    svc.clear_faults();
    ready_to_send({file("next-" + std::to_string(serial) + ".txt", 100)});
    controller->start();
    EXPECT_EQ(controller->snapshot()["screen"], "uploading");
    ASSERT_TRUE(test::wait_for([&] { return !controller->is_uploading(); }, std::chrono::seconds(20)));
    Json s = controller->snapshot();
    EXPECT_EQ(s["screen"], "done") << s.dump();
  }
}

}  // namespace
}  // namespace norv
