#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <algorithm>

#include <gtest/gtest.h>

#include "fake_window.hpp"
#include "base/log.hpp"
#include "test_support.hpp"
#include "app/ui_push.hpp"
#include "app/app.hpp"
#include "base/threads.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;

// A `send` that records the "n" of every snapshot and holds the first one
// until released, so that later pushes pile up behind it.
struct GatedSend {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<int> sent;

  void operator()(const Json& snapshot) {
    std::unique_lock lock(mutex);
    sent.push_back(snapshot.at("n").get<int>());
    if (sent.size() == 1) cv.wait(lock, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

TEST(UiPusherConcurrency, SendsOnlyTheNewestOfSnapshotsPushedWhileBusy) {
  auto gate = std::make_shared<GatedSend>();
  UiPusher pusher([gate](const Json& s) { (*gate)(s); });
  pusher.push({{"n", 0}});
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 1; }));
  for (int n = 1; n <= 10; ++n) pusher.push({{"n", n}});
  gate->release();
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 2; }));
  pusher.push({{"n", 99}});
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 3; }));
  EXPECT_EQ(gate->snapshot(), (std::vector<int>{0, 10, 99})) << "exactly one send after the busy one";
}

TEST(UiPusherConcurrency, NothingIsSentAfterCloseNotEvenAWaitingSnapshot) {
  auto gate = std::make_shared<GatedSend>();
  auto token = std::make_shared<int>(0);  // lives as long as the thread's copy of `send`
  std::weak_ptr<int> alive = token;
  {
    UiPusher pusher([gate, token](const Json& s) { (*gate)(s); });
    token.reset();
    pusher.push({{"n", 0}});
    ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 1; }));
    pusher.push({{"n", 1}});  // waits behind the busy send
    pusher.close();
    pusher.push({{"n", 2}});
  }
  gate->release();
  ASSERT_TRUE(test::wait_for([&] { return alive.expired(); })) << "the thread ends after close";
  EXPECT_EQ(gate->snapshot(), std::vector<int>{0});
}

TEST(UiPusherConcurrency, AFailingSendIsLoggedAndTheNextSnapshotStillGoes) {
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  auto sent = std::make_shared<std::atomic<int>>(0);
  UiPusher pusher([sent](const Json& s) {
    if (s.at("n") == 0) throw std::runtime_error("page not loaded");
    sent->store(s.at("n").get<int>());
  });
  pusher.push({{"n", 0}});
  ASSERT_TRUE(test::wait_for([&] {
    std::ifstream in(logs.path() / "desktop.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("WARNING norv_desktop.ui_push: Durum pencereye yazılamadı\n") != std::string::npos &&
           text.str().find("page not loaded") != std::string::npos;
  }));
  pusher.push({{"n", 1}});
  EXPECT_TRUE(test::wait_for([&] { return sent->load() == 1; }));
}

TEST(UiPusherConcurrency, ACopyOlderThanOneWaitingOrSentIsDropped) {
  auto gate = std::make_shared<GatedSend>();
  UiPusher pusher([gate](const Json& s) { (*gate)(s); });
  pusher.push({{"n", 0}}, 1);
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 1; }));
  pusher.push({{"n", 3}}, 3);
  pusher.push({{"n", 2}}, 2);  // older than the one waiting
  gate->release();
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 2; }));
  pusher.push({{"n", 1}}, 1);  // older than the one sent
  pusher.push({{"n", 4}}, 4);
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 3; }));
  EXPECT_EQ(gate->snapshot(), (std::vector<int>{0, 3, 4}));
}

// Two renders at once: the first copies the state, then is held before its
// push (as a thread descheduled between the copy and the push would be); the
// second copies newer state and pushes first. The page must end on the newer.
TEST(UiPusherConcurrency, AnOlderRenderPushedLastNeverReachesThePage) {
  test::TempDir home;
  auto controller = std::make_shared<Controller>(test::offline_controller_options(home.path()));
  auto gate = std::make_shared<GatedSend>();  // holds the first send: later pushes wait
  auto pusher = std::make_shared<UiPusher>([gate](const Json& s) { (*gate)(s); });
  Event older_copied, newer_pushed;
  controller->attach([&, pusher](const Json& snapshot, std::uint64_t stamp) {
    int days = snapshot.at("days").get<int>();
    if (days == 7) {
      older_copied.set();
      newer_pushed.wait_for(std::chrono::seconds(10));
    }
    pusher->push(Json{{"n", days}}, stamp);
    if (days == 14) newer_pushed.set();
  });
  controller->set(Json{{"days", 60}});
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 1; }));
  std::thread older([&] { controller->set(Json{{"days", 7}}); });
  ASSERT_TRUE(older_copied.wait_for(std::chrono::seconds(10)));
  controller->set(Json{{"days", 14}});
  older.join();
  gate->release();
  ASSERT_TRUE(test::wait_for([&] { return gate->snapshot().size() == 2; }));
  EXPECT_EQ(gate->snapshot(), (std::vector<int>{60, 14})) << "the older copy, pushed last, was dropped";
  controller->attach(Controller::PushAction());
}

TEST(RenderScript, IsPlainAsciiAndCarriesTheStateUnchanged) {
  const Json state = {
      {"error", "Yükleme sürüyor — \"dosya\" </script>"},
      {"name", "klasör 📁\u2028satır"},
      {"files", Json::array({{{"id", "ab"}, {"size", "1.5 KB"}}})},
      {"url", nullptr},
  };
  auto window = std::make_shared<test::FakeWindow>();
  window_sender(window)(state);
  ASSERT_EQ(window->scripts().size(), 1u);
  const std::string script = window->scripts().front();

  const std::string head = "window.norv && window.norv.render(";
  ASSERT_TRUE(script.starts_with(head));
  ASSERT_TRUE(script.ends_with(")"));
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;
  EXPECT_NE(script.find("\\ud83d\\udcc1"), std::string::npos) << "a surrogate pair for U+1F4C1";
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_EQ(Json::parse(script.substr(head.size(), script.size() - head.size() - 1)), state);

  EXPECT_NO_THROW((void)render_script(Json{{"name", "bad \xFF byte"}})) << "invalid UTF-8 never stops a push";
}

// A file name that is no UTF-8 (from an old archive or a Latin-1 disk) shows
// readably: each stray byte as the Turkish code page has it, wherever the
// name appears in the state; every other text is left as it is.
TEST(RenderScript, ShowsANameThatIsNotUtf8Readably) {
  const Json state = {
      {"files", Json::array({{{"id", "ab"}, {"name", "caf\xE9 \xFEirket.txt"}}})},
      {"progress", {{"name", "\xDE\xFEk \x80.bin"}}},
      {"skipped", Json::array({"\xFF (okunamad\xC4\xB1)"})},
      {"email", "ayşe@örnek.test"},
  };
  const std::string script = render_script(state);
  const std::string head = "window.norv && window.norv.render(";
  const Json shown = Json::parse(script.substr(head.size(), script.size() - head.size() - 1));
  EXPECT_EQ(shown["files"][0]["name"], "café şirket.txt");
  EXPECT_EQ(shown["progress"]["name"], "Şşk €.bin");
  EXPECT_EQ(shown["skipped"][0], "ÿ (okunamadı)");
  EXPECT_EQ(shown["email"], "ayşe@örnek.test");
}

}  // namespace
}  // namespace norv
