/*
 * Drives a Controller through adding, queueing and removing files and choosing a lifetime, and
 * checks the state it hands out. The fixture builds it on a temporary home folder and attaches a
 * callback that keeps a copy of each pushed state, so tests compare either the last push or a
 * fresh snapshot. The files to send lie in a second temporary folder. The last two tests do
 * without the fixture: they call add_paths from several threads at once and look at the merged
 * list after all have finished.
 */
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "fake_window.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// Finds no saved token and drops whatever is saved, so no test depends on a session kept on the
// machine.
class NoTokens : public TokenStore {
 public:
  std::optional<std::string> load_token() override { return std::nullopt; }
  void save_token(const std::string&) override {}
  void clear_token() override {}
};

// A Controller on a temporary home folder that records every push.
class ControllerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerOptions o;
    o.server_url = "https://norvane.test";
    o.settings.home = home.path();
    // Variables asked for through the settings read as unset, so the machine's environment cannot
    // change a result.
    o.settings.getenv = [](const std::string&) { return std::nullopt; };
    o.settings.system = System::other;
    o.tokens = std::make_shared<NoTokens>();
    o.manifest_url = "";
    o.open_url = [](const std::string&) {};
    controller = std::make_shared<Controller>(std::move(o));
    controller->attach([this](const Json& s) {
      // push_count and last_push take the same lock, so a push from another thread cannot change
      // the vector while a test reads it.
      std::lock_guard lock(mutex);
      pushes.push_back(s);
    });
  }

  std::size_t push_count() {
    std::lock_guard lock(mutex);
    return pushes.size();
  }
  Json last_push() {
    std::lock_guard lock(mutex);
    // Hands out a copy, so the caller needs no lock afterwards; before the first push it is a null
    // Json.
    return pushes.empty() ? Json() : pushes.back();
  }
  std::string p(const std::string& rel) const { return (files.path() / rel).string(); }

  test::TempDir home;
  test::TempDir files;
  std::shared_ptr<Controller> controller;
  std::mutex mutex;
  std::vector<Json> pushes;
};

// Keeps the order of the state's list, so comparing with a vector checks the order as well as the
// names.
std::vector<std::string> names(const Json& state) {
  std::vector<std::string> out;
  for (const auto& f : state["files"]) out.push_back(f["name"].get<std::string>());
  return out;
}

TEST_F(ControllerFiles, AddedFilesReachTheStateWithFormattedSizes) {
  files.write("a.txt", std::string(1536, 'x'));
  files.write("b.txt", "b");
  // a.txt is named twice in a single call and must still give one entry, hence two files from
  // three paths.
  controller->add_paths({p("a.txt"), p("b.txt"), p("a.txt")});
  Json s = last_push();
  ASSERT_EQ(s["files"].size(), 2u);
  EXPECT_EQ(s["files"][0]["name"], "a.txt");
  EXPECT_EQ(s["files"][0]["size"], "1.5 KB");
  EXPECT_EQ(s["files"][1]["size"], "1 B");
  EXPECT_EQ(s["files"][0]["id"].get<std::string>().size(), 32u);
  // 1537 / 1024 is about 1.501, so with one decimal the extra byte of b.txt does not show.
  EXPECT_EQ(s["filesTotal"], "1.5 KB");  // 1537 bytes
  EXPECT_EQ(s["queued"], 0);
  // Adding the same paths again adds nothing.
  controller->add_paths({p("a.txt"), "./" + fs::relative(p("b.txt")).string()});
  // The second path was relative and began with "./", so a known file has to be recognised by
  // where it lies, not by how its path is spelled.
  EXPECT_EQ(last_push()["files"].size(), 2u);
}

TEST_F(ControllerFiles, SkippedTextsAreCappedAndReplacedByTheNextAddition) {
  for (int i = 0; i < 25; ++i) {
    char name[16];
    // Two digits make name order equal number order, so the first twenty texts run from e00 to
    // e19.
    std::snprintf(name, sizeof name, "e%02d.txt", i);
    files.write(std::string("empties/") + name, "");
  }
  controller->add_paths({p("empties")});
  Json s = last_push();
  ASSERT_EQ(s["skipped"].size(), 20u);
  EXPECT_EQ(s["skipped"][0], "e00.txt (boş dosya)");
  EXPECT_EQ(s["skipped"][19], "e19.txt (boş dosya)");

  fs::create_symlink(p("empties/e00.txt"), p("link"));
  // The link points to an empty file, yet the reason given is the link, not the emptiness. One
  // entry also shows that the twenty earlier texts were replaced, not added to.
  controller->add_paths({p("link")});
  EXPECT_EQ(last_push()["skipped"], Json::array({"link (kısayol)"}));

  files.write("ok.txt", "ok");
  controller->add_paths({p("ok.txt")});
  EXPECT_EQ(last_push()["skipped"], Json::array());
}

TEST_F(ControllerFiles, ArrivalsDuringAnUploadGoToTheQueue) {
  files.write("first.txt", "1");
  files.write("late.txt", "2");
  controller->add_paths({p("first.txt")});
  // Both screens run against one Controller, so the file queued under "uploading" is still waiting
  // under "done".
  for (const char* screen : {"uploading", "done"}) {
    controller->set(Json{{"screen", screen}});
    controller->add_paths({p("late.txt")});
    Json s = last_push();
    EXPECT_EQ(names(s), std::vector<std::string>{"first.txt"}) << screen;
    EXPECT_EQ(s["queued"], 1) << screen;  // the second screen finds it known already
  }
}

TEST_F(ControllerFiles, RemoveFileOnlyOnTheSelectionScreens) {
  files.write("a.txt", std::string(2048, 'a'));
  files.write("b.txt", "b");
  controller->add_paths({p("a.txt"), p("b.txt")});
  std::string id_a = last_push()["files"][0]["id"];

  controller->set(Json{{"screen", "uploading"}});
  // Counted after set, which pushes by itself; counted earlier, that push would look like one made
  // by remove_file.
  auto before = push_count();
  controller->remove_file(id_a);
  EXPECT_EQ(push_count(), before);  // no render
  EXPECT_EQ(controller->snapshot()["files"].size(), 2u);

  controller->set(Json{{"screen", "select"}});
  controller->remove_file("no-such-id");
  EXPECT_EQ(last_push()["files"].size(), 2u);
  // An unknown id removes nothing: 2048 + 1 bytes are still listed, shown as 2.0 KB.
  EXPECT_EQ(last_push()["filesTotal"], "2.0 KB");
  controller->remove_file(id_a);
  EXPECT_EQ(names(last_push()), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(last_push()["filesTotal"], "1 B");
  // A removed file can be added again, under a new id.
  controller->add_paths({p("a.txt")});
  Json s = last_push();
  // The file added again goes to the end instead of its old first place.
  EXPECT_EQ(names(s), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_NE(s["files"][1]["id"], id_a);
}

TEST_F(ControllerFiles, SetDaysAcceptsOnlyOfferedWholeNumbers) {
  struct Row {
    Json value;
    int days;  // expected after setting from 30
  };
  // Numbers are cut to whole ones (14.9 gives 14) and texts may have blanks around them (" 60 "
  // gives 60). 15 is whole but not offered, so 30 stays. 1e300 fits no int, and converting it
  // unchecked would be undefined behaviour.
  const Row rows[] = {
      {14, 14},         {"14", 14},     {" 60 ", 60},    {14.9, 14},   {7.0, 7},
      {15, 30},         {"abc", 30},    {"30.0", 30},    {nullptr, 30}, {Json::array({14}), 30},
      {-7, 30},         {"1e1", 30},    {"", 30},        {90u, 90},    {1e300, 30},
  };
  for (const auto& r : rows) {
    // Back to 30 before each row, or a refused value would show what the row before had set.
    controller->set(Json{{"days", 30}});
    controller->set_days(r.value);
    EXPECT_EQ(controller->snapshot()["days"], r.days) << r.value.dump();
  }
}

TEST(ControllerFilesConcurrency, ParallelAdditionsKeepEveryFile) {
  test::TempDir home;
  test::TempDir dir;
  ControllerOptions o;
  o.server_url = "https://norvane.test";
  o.settings.home = home.path();
  o.settings.getenv = [](const std::string&) { return std::nullopt; };
  o.tokens = std::make_shared<NoTokens>();
  o.manifest_url = "";
  o.open_url = [](const std::string&) {};
  auto controller = std::make_shared<Controller>(std::move(o));
  std::atomic<int> renders{0};
  controller->attach([&](const Json&) { ++renders; });
  constexpr int threads = 4;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < 10; ++i) dir.write("t" + std::to_string(t) + "/f" + std::to_string(i), "x");
  }
  std::atomic<int> finished{0};
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    start_thread("", [&, t] {
      controller->add_paths({(dir.path() / ("t" + std::to_string(t))).string()});
      ++finished;
    });
  }
  ASSERT_TRUE(test::wait_for([&] { return finished.load() == threads; }));
  EXPECT_EQ(controller->snapshot()["files"].size(), 40u);
  // One render for each add_paths call, not for each file: 4 renders for 40 files.
  EXPECT_EQ(renders.load(), threads);
}

// Hand-off messages retried at start-up reach add_paths on several threads at
// once, each collecting before any has merged: every file is listed once.
TEST(ControllerFilesConcurrency, AdditionsOfTheSamePathsAtOnceListEachFileOnce) {
  test::TempDir home;
  test::TempDir dir;
  auto controller = std::make_shared<Controller>(test::offline_controller_options(home.path()));
  for (int i = 0; i < 200; ++i) dir.write("same/f" + std::to_string(i), "x");
  const std::string folder = (dir.path() / "same").string();
  constexpr int threads = 6;
  Event go;
  std::atomic<int> finished{0};
  for (int t = 0; t < threads; ++t) {
    start_thread("", [&, t] {
      // Holds the threads until all have been started, so that their collecting overlaps as much
      // as possible.
      go.wait();
      // The same files, named once through the folder and once one by one.
      if (t % 2 == 0) {
        controller->add_paths({folder});
      } else {
        std::vector<std::string> each;
        for (int i = 0; i < 200; ++i) each.push_back(folder + "/./f" + std::to_string(i));
        controller->add_paths(each);
      }
      ++finished;
    });
  }
  go.set();
  ASSERT_TRUE(test::wait_for([&] { return finished.load() == threads; }));
  const Json files = controller->snapshot()["files"];
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f["name"].get<std::string>());
  // The two counts belong together: 200 entries rule out doubles only if they also carry 200
  // different names.
  EXPECT_EQ(files.size(), 200u);
  EXPECT_EQ(names.size(), 200u);
}

}  // namespace
}  // namespace norv
