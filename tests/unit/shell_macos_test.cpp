/*
 * Checks the macOS Quick Action: the text of its shell script, the workflow bundle written below a
 * home folder, and the cases in which that bundle is written again. The fixture fills one Services
 * value with a sandbox home, a recording process runner and counted UUIDs, which makes the written
 * files predictable enough to compare with stored ones. Each fixture test passes that value to the
 * register, ensure or unregister call, then looks at the disk, the recorded runs or the script
 * that installed_script reads back.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fake_processes.hpp"
#include "shell/shell_macos.hpp"
#include "test_support.hpp"

#ifndef NORV_TEST_DATA
// Adjacent string literals are joined at compile time, so NORV_SOURCE_DIR must itself be a string
// literal.
#define NORV_TEST_DATA NORV_SOURCE_DIR "/tests/data"
#endif

namespace norv::shell_macos {
namespace {

namespace fs = std::filesystem;

const std::string EXE = "/Applications/Norvane.app/Contents/MacOS/Norvane";

// A home folder in a sandbox, a recording process runner and numbered UUIDs.
class QuickActionTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so tmp and processes can be used here. The home
  // folder is only named, not created: registering has to make the folders it needs.
  QuickActionTest() {
    s.home = tmp.path() / "home";
    s.launch = launch_command(EXE);
    s.processes = processes;
    // Only a path: no file is made, so by default the system has no refresher. A test that wants
    // one creates the file.
    s.pbs = tmp.path() / "pbs";
    s.new_uuid = [this] {
      char text[40];
      // The counter is padded to twelve digits, so the first UUID of a test ends in 000000000001.
      // The text is 36 characters and a terminator, which fits the buffer.
      std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++uuids);
      return std::string(text);
    };
  }
  fs::path bundle() const { return workflow_path(s.home); }
  fs::path document_file() const { return bundle() / "Contents" / "document.wflow"; }

  test::TempDir tmp;
  std::shared_ptr<test::FakeProcesses> processes = std::make_shared<test::FakeProcesses>();
  int uuids = 0;
  Services s;
};

TEST(QuickAction, ScriptQuotesEachWordOfTheLaunchCommand) {
  const std::string comment = "# Norvane Hızlı Eylemi (uygulama tarafından üretilir; elle düzenlemeyin).\n";
  // A path of plain characters stays unquoted. "$@" hands on each selected file as one word, even
  // with spaces in its name.
  EXPECT_EQ(shell_script({EXE}), comment + "nohup " + EXE + " --send \"$@\" >/dev/null 2>&1 &\n");
  // A single quote cannot stand inside single quotes, so the quoting closes, adds the quote in
  // double quotes and opens again: o'brien becomes o'"'"'brien.
  EXPECT_EQ(shell_script({"/Users/o'brien/My Apps/Norvane.app/Contents/MacOS/Norvane"}),
            comment + "nohup '/Users/o'\"'\"'brien/My Apps/Norvane.app/Contents/MacOS/Norvane' --send \"$@\" "
                      ">/dev/null 2>&1 &\n");
  EXPECT_EQ(workflow_path("/Users/ayse"), fs::path("/Users/ayse/Library/Services/Norvane ile gönder.workflow"));
}

TEST(QuickAction, FreshUuidsAreUpperCaseVersion4AndDifferent) {
  // The third group must start with 4, the version, and the fourth with 8, 9, A or B, the variant.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = new_uuid();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so a size of 50 means no UUID came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(QuickActionTest, RegisterWritesTheExpectedFilesAndRefreshesTheServices) {
  std::ofstream(s.pbs) << "";  // the refresher exists here
  register_menu(s);
  EXPECT_EQ(test::read_file(bundle() / "Contents" / "Info.plist"),
            test::read_file(fs::path(NORV_TEST_DATA) / "quick_action" / "Info.plist"));
  // The document holds the fixture's UUIDs and the script for EXE, so changing either one means
  // changing the stored file too.
  EXPECT_EQ(test::read_file(document_file()),
            test::read_file(fs::path(NORV_TEST_DATA) / "quick_action" / "document.wflow"));
  EXPECT_FALSE(fs::exists(bundle().string() + ".tmp"));
  EXPECT_EQ(processes->runs, (std::vector<std::vector<std::string>>{{s.pbs.string(), "-update"}}));
  EXPECT_EQ(installed_script(bundle()), shell_script(s.launch));
}

TEST_F(QuickActionTest, RegisterReplacesTheOldBundleAndALeftoverTemporaryFolder) {
  // Registering never writes a Resources folder, so its absence afterwards shows that the old
  // bundle was replaced as a whole, not merged into.
  fs::create_directories(bundle() / "Contents" / "Resources");
  std::ofstream(bundle() / "Contents" / "Resources" / "old") << "x";
  fs::create_directories(bundle().string() + ".tmp/Contents");
  register_menu(s);
  EXPECT_FALSE(fs::exists(bundle() / "Contents" / "Resources"));
  EXPECT_FALSE(fs::exists(bundle().string() + ".tmp"));
  EXPECT_TRUE(processes->runs.empty());  // no refresher on this system: nothing run
  // Three fresh UUIDs per write.
  register_menu(s);
  // The first write takes UUIDs 1 to 3 and the second 4 to 6, so number 6 appears only if both
  // drew three.
  EXPECT_NE(test::read_file(document_file()).find("00000000-0000-4000-8000-000000000006"), std::string::npos);
}

TEST_F(QuickActionTest, UnregisterRemovesTheBundleButNotALeftoverTemporaryFolder) {
  register_menu(s);
  fs::create_directories(bundle().string() + ".tmp");
  unregister_menu(s);
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(fs::exists(bundle().string() + ".tmp"));
  EXPECT_NO_THROW(unregister_menu(s));  // nothing there: no failure
}

TEST_F(QuickActionTest, EnsureRegisteredRewritesOnlyAMissingDamagedOrStaleScript) {
  ensure_registered(s);  // first start: written
  ASSERT_EQ(installed_script(bundle()), shell_script(s.launch));
  auto written = test::read_file(document_file());

  ensure_registered(s);  // same place: nothing written (the UUIDs would differ)
  EXPECT_EQ(test::read_file(document_file()), written);

  // Three depths of damage: text that does not parse, a list without any action, and a command
  // stored as an integer instead of a string. For each, installed_script must give no value rather
  // than throw.
  const std::vector<std::string> damaged = {
      "not a property list",
      "<plist version=\"1.0\"><dict><key>actions</key><array/></dict></plist>",
      "<plist version=\"1.0\"><dict><key>actions</key><array><dict><key>action</key><dict>"
      "<key>ActionParameters</key><dict><key>COMMAND_STRING</key><integer>1</integer></dict></dict></dict>"
      "</array></dict></plist>",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    std::ofstream(document_file(), std::ios::trunc) << text;
    EXPECT_FALSE(installed_script(bundle()));
    ensure_registered(s);
    EXPECT_EQ(installed_script(bundle()), shell_script(s.launch));
  }

  // The application moved: rewritten with the new path.
  s.launch = launch_command("/Users/ayse/Apps/Norvane.app/Contents/MacOS/Norvane");
  // The stored script still names the old path and so differs from the one built from s.launch,
  // which is what triggers the rewrite.
  ensure_registered(s);
  EXPECT_EQ(installed_script(bundle()), shell_script(s.launch));
}

TEST_F(QuickActionTest, EnsureRegisteredIgnoresFileSystemFailures) {
  // The Services folder cannot be made: a file stands where Library is.
  fs::create_directories(s.home);
  std::ofstream(s.home / "Library") << "x";
  EXPECT_NO_THROW(ensure_registered(s));
  // The same failure reaches the caller here: register_menu reports it, while ensure_registered
  // swallows it.
  EXPECT_THROW(register_menu(s), fs::filesystem_error);
}

TEST_F(QuickActionTest, StoredScriptOfTheInstalledBuildIsTwoLines) {
  register_menu(s);
  auto script = installed_script(bundle());
  ASSERT_TRUE(script);
  // One line break ends the comment line and one ends the command, and both must survive being
  // stored in the property list and read back.
  EXPECT_EQ(std::count(script->begin(), script->end(), '\n'), 2);
  EXPECT_EQ(script->back(), '\n');
}

}  // namespace
}  // namespace norv::shell_macos
