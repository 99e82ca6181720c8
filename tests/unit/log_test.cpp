/*
 * Tests the process-wide log through the files it leaves on disk. Each test points the log at a
 * temporary folder with setup(), writes records through get() or spdlog, and compares the
 * resulting files with exact text or sizes. Records must be flushed, or waited for, before a file
 * is read back. The rotation tests prepare the log and its backups before setup(), so the first
 * record already meets a file of known size.
 */
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"
#include "base/threads.hpp"

namespace norv::log {
namespace {

namespace fs = std::filesystem;

// The log is one per process: every test points it at a sandbox of its own.
class LogTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp.path() / "desktop.log"; }
  test::TempDir tmp;
};

TEST_F(LogTest, RecordFormatLevelsAndLoggerNames) {
  // The whole file has to match below, so the debug record and the library's INFO are proved
  // absent, not merely overlooked.
  ASSERT_TRUE(setup(tmp.path()));
  get("app")->info("Merhaba {} — ğüşıöç", 42);
  get("app")->debug("below INFO, never written");
  get("ui_push")->warn("uyarı");
  spdlog::info("a library's INFO stays below the root level");
  spdlog::warn("a library's warning");
  flush();

  // 23 characters, with a comma before the milliseconds.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  const std::regex expected(stamp + " INFO norv_desktop\\.app: Merhaba 42 — ğüşıöç\n" +  //
                            stamp + " WARNING norv_desktop\\.ui_push: uyarı\n" +              //
                            stamp + " WARNING root: a library's warning\n");
  const std::string text = test::read_file(file());
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// No flush() here: the record comes from another thread, so the test polls until the text is in
// the file.
TEST_F(LogTest, BackgroundFailureIsAnErrorRecordToNorvWithItsTrace) {
  ASSERT_TRUE(setup(tmp.path()));
  start_thread("norv-test-fail", [] { throw std::runtime_error("patladı"); });
  ASSERT_TRUE(test::wait_for([&] { return test::read_file(file()).find("patladı") != std::string::npos; }));
  const std::string text = test::read_file(file());
  // A dot does not match a line end in this regex, so the trace must be exactly one line after the
  // message.
  const std::regex expected(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR norv: Arka plan hatası \(norv-test-fail\)\n.*runtime_error: patladı\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, RotatesWhenTheNextRecordWouldReachTheLimit) {
  // "<stamp> INFO norv_desktop.app: " is 23 + 24 bytes; the line end is 1.
  const std::string message(100, 'x');
  // " INFO " is 6 bytes, the logger name 16 and ": " 2, which gives the 24. With the message the
  // record is 23 + 24 + 100 + 1 = 148 bytes.
  const std::size_t record = 23 + 24 + message.size() + 1;
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // The first case ends at MAX_BYTES - 1 and stays. The second would end at exactly MAX_BYTES and
  // must rotate, so a file remains strictly below the limit.
  const std::vector<Case> cases = {
      {MAX_BYTES - record - 1, false},
      {MAX_BYTES - record, true},
      {MAX_BYTES - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    test::TempDir dir;
    const fs::path log = dir.path() / "desktop.log";
    dir.write("desktop.log", std::string(c.existing, 'c'));
    dir.write("desktop.log.1", "one");
    dir.write("desktop.log.2", "two");
    ASSERT_TRUE(setup(dir.path()));
    get("app")->info("{}", message);
    flush();
    // A rotation moves each file one place up: the log becomes .1, "one" moves on to .2, and "two"
    // is dropped.
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(log), record);
      EXPECT_EQ(fs::file_size(dir.path() / "desktop.log.1"), c.existing);
      EXPECT_EQ(test::read_file(dir.path() / "desktop.log.2"), "one");
    } else {
      EXPECT_EQ(fs::file_size(log), c.existing + record);
      EXPECT_EQ(test::read_file(dir.path() / "desktop.log.1"), "one");
      EXPECT_EQ(test::read_file(dir.path() / "desktop.log.2"), "two");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "desktop.log.3"));
  }
}

// On Windows another process may hold "desktop.log" so that it cannot be
// renamed: nothing is lost, records go on into it, and the rotation happens
// as soon as the file can be moved.
TEST_F(LogTest, ALogThatCannotBeMovedAsideKeepsItsRecordsAndRotatesLater) {
  std::atomic<bool> held{true};
  LogOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    // Only the move of the log itself fails. Backups could still be renamed, so finding them
    // unchanged below shows that a failed rotation does not shift them.
    if (held && from.filename() == "desktop.log") return false;
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
  };
  // Ten bytes short of the limit, so the very next record already calls for a rotation.
  const std::string old(MAX_BYTES - 10, 'c');
  tmp.write("desktop.log", old);
  tmp.write("desktop.log.1", "one");
  ASSERT_TRUE(setup(tmp.path(), options));
  get("app")->info("first after the limit");
  get("app")->info("second after the limit");
  flush();
  std::string text = test::read_file(file());
  EXPECT_TRUE(text.starts_with(old)) << "the file was not started afresh";
  EXPECT_NE(text.find("first after the limit"), std::string::npos);
  EXPECT_NE(text.find("second after the limit"), std::string::npos);
  EXPECT_EQ(test::read_file(tmp.path() / "desktop.log.1"), "one") << "the backups stay as they were";
  EXPECT_FALSE(fs::exists(tmp.path() / "desktop.log.2"));

  // The next record finds the file movable: the old content with the first two records goes to .1,
  // "one" to .2, and "third" opens the new file.
  held = false;
  get("app")->info("third");
  flush();
  EXPECT_NE(test::read_file(file()).find("third"), std::string::npos);
  EXPECT_EQ(test::read_file(file()).find("second"), std::string::npos);
  EXPECT_TRUE(test::read_file(tmp.path() / "desktop.log.1").starts_with(old));
  EXPECT_EQ(test::read_file(tmp.path() / "desktop.log.2"), "one");
}

TEST_F(LogTest, LongRunKeepsThreeFilesUnderTheLimit) {
  ASSERT_TRUE(setup(tmp.path()));
  const std::string message(1000, 'y');
  for (int i = 0; i < 1700; ++i) get("app")->info("{} {}", i, message);  // about 1.8 MB
  flush();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "desktop.log.1", "desktop.log.2"}));
  for (const auto& name : names) EXPECT_LT(fs::file_size(tmp.path() / name), MAX_BYTES) << name;
  // The newest record must be in the current file, not in a backup.
  EXPECT_NE(test::read_file(tmp.path() / "desktop.log").find(" 1699 "), std::string::npos);
}

// Two ways to fail: the folder's path is taken by a file, then the log's path is taken by a
// folder. setup() reports both by returning false, and logging afterwards must not throw.
TEST_F(LogTest, UnusableLogLeavesTheProgramRunning) {
  tmp.write("blocked", "a file where the folder should be");
  EXPECT_FALSE(setup(tmp.path() / "blocked"));
  fs::create_directories(tmp.path() / "dir" / "desktop.log");
  EXPECT_FALSE(setup(tmp.path() / "dir")) << "the log file is a folder";
  EXPECT_NO_THROW(get("app")->info("goes nowhere"));
}

}  // namespace
}  // namespace norv::log
