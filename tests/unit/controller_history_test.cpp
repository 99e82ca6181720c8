// The Controller's side of past sends without a service: which entries of
// the file the state shows, what a damaged file becomes, what signing out
// shows, and which links may reach the browser.

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

constexpr const char* SERVER = "https://norvane.test";

class ControllerHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context stays in the fixture so that tests open the same data folder the Controller
    // uses.
    ctx.home = home.path();
    ctx.getenv = [](const std::string&) { return std::nullopt; };
    ctx.system = System::other;
    ControllerOptions o;
    o.server_url = SERVER;
    o.settings = ctx;
    o.tokens = std::make_shared<test::NoTokenStore>();
    o.manifest_url = "";
    // Records the address instead of opening it; the lock is the one a test takes to read the
    // list.
    o.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      opened.push_back(url);
    };
    controller = std::make_shared<Controller>(std::move(o));
  }

  // A complete entry sent at a fixed time, running out 7 * 86400 = 604800 seconds later. The owner
  // is the pair of server and account, and both decide who sees the entry.
  HistoryEntry entry(const std::string& id, const std::string& account, const std::string& url) {
    HistoryEntry e;
    e.id = id;
    e.owner = {SERVER, account};
    e.sent_at = 1797000000;
    e.file_count = 1;
    e.total_bytes = 1536;
    e.names = {"a.txt"};
    e.url = url;
    e.expires_at = e.sent_at + 7 * 86400;
    return e;
  }

  test::TempDir home;
  settings::Context ctx;
  std::shared_ptr<Controller> controller;
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(ControllerHistory, ShowsTheAccountsOwnEntriesAndForgetsThemOnSigningOut) {
  HistoryFile file(settings::data_dir(ctx));
  file.add(entry("1", "ayse@ornek.test", "https://norvane.test/s/1"));
  file.add(entry("2", "mehmet@ornek.test", "https://norvane.test/s/2"));
  // Same account but another server: one matching half of the owner is not enough, so only entry 1
  // of the three is shown.
  HistoryEntry elsewhere = entry("3", "ayse@ornek.test", "https://baska.test/s/3");
  elsewhere.owner.server = "https://baska.test";
  file.add(elsewhere);

  controller->load_history("ayse@ornek.test");
  Json shown = controller->snapshot()["history"];
  ASSERT_EQ(shown.size(), 1u);
  // Compares the whole object, so a further key, such as the owner, would fail here. The times
  // become text, and the size comes both as text and as bytes.
  EXPECT_EQ(shown[0], (Json{{"id", "1"}, {"sentAt", iso(1797000000)}, {"workspace", ""}, {"count", 1},
                            {"size", "1.5 KB"}, {"bytes", 1536}, {"names", {"a.txt"}}, {"url", "https://norvane.test/s/1"},
                            {"expiresAt", iso(1797000000 + 7 * 86400)}, {"recipients", Json::array()}}));

  controller->unauthorized();  // the session ended: the sign-in screen shows
  EXPECT_EQ(controller->snapshot()["history"], Json::array());
  EXPECT_EQ(file.read().size(), 3u) << "the file keeps every entry";
  controller->remove_history("1");  // nobody signed in: nothing to remove
  // Entry 1 does exist in the file, so the unchanged count means the removal was declined, not
  // that no id matched.
  EXPECT_EQ(file.read().size(), 3u);
}

TEST_F(ControllerHistory, ADamagedFileIsSetAsideAndTheListIsEmpty) {
  const auto folder = settings::data_dir(ctx);
  {
    // The text is valid JSON, but its entry has nothing except an id. The temporary stream closes
    // at the end of the statement, so the file is complete before load_history reads it.
    std::ofstream(folder / HISTORY_FILE) << R"({"version":1,"entries":[{"id":"x"}]})";
  }
  controller->load_history("ayse@ornek.test");
  EXPECT_EQ(controller->snapshot()["history"], Json::array());
  // The damaged file is moved, not deleted: its content stays under the new name and the usual
  // name is free again.
  EXPECT_TRUE(std::filesystem::exists(folder / "history.json.bad"));
  EXPECT_FALSE(std::filesystem::exists(folder / HISTORY_FILE));
}

TEST_F(ControllerHistory, OnlyWebLinksOfTheAccountsEntriesReachTheBrowser) {
  HistoryFile file(settings::data_dir(ctx));
  file.add(entry("web", "ayse@ornek.test", "https://norvane.test/s/web"));
  file.add(entry("script", "ayse@ornek.test", "javascript:alert(1)"));
  file.add(entry("file", "ayse@ornek.test", "file:///etc/passwd"));
  file.add(entry("other", "mehmet@ornek.test", "https://norvane.test/s/other"));
  controller->load_history("ayse@ornek.test");
  // "other" belongs to a different account and "missing" to no entry. "web" comes last, so the
  // refusals before it must not stop a good link from opening.
  for (const char* id : {"script", "file", "other", "missing", "web"}) controller->open_history(id);
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, std::vector<std::string>{"https://norvane.test/s/web"});
}

}  // namespace
}  // namespace norv
