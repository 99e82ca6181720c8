/*
 * Checks the Windows menu entries and the Send To shortcut against a recording registry, process
 * runner and shell notice. Registering writes values below two base keys, then runs PowerShell to
 * make the shortcut, then notifies the shell; unregistering deletes the keys and the shortcut and
 * notifies last. The events list keeps the order of PowerShell runs and notices, while the
 * registry fake records its own calls. The failure tests check how far the work got: which keys
 * stand, whether later steps ran, and that no notice was sent.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_processes.hpp"
#include "fake_registry.hpp"
#include "light/utf8_path.hpp"
#include "shell/shell_windows.hpp"
#include "test_support.hpp"

namespace norv::shell_windows {
namespace {

namespace fs = std::filesystem;

// The verb keys for files of any type and for folders. Registering and unregistering both handle
// them in this order, which several tests rely on.
const std::string STAR = "Software\\Classes\\*\\shell\\Norvane";
const std::string FOLDER = "Software\\Classes\\Directory\\shell\\Norvane";

// A registry, a PowerShell and a shell notice that record what they see,
// and an APPDATA folder in a sandbox.
class ShellWindowsTest : public ::testing::Test {
 protected:
  ShellWindowsTest() {
    s.registry = registry;
    s.processes = processes;
    s.launch = launch_command("C:\\Program Files\\Norvane\\Norvane.exe");
    s.appdata = utf8_of(tmp.path());
    s.powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    s.notify_shell = [this] { events.push_back("notify"); };
    // The PowerShell here writes the shortcut file, as the real one does.
    processes->answer = [this](const std::vector<std::string>&) {
      // The shortcut file is written whatever the status, and powershell_status is read at each
      // call, so a test can change it after the fixture is built.
      events.push_back("powershell");
      fs::create_directories(shortcut().parent_path());
      std::ofstream(shortcut()) << "lnk";
      return platform::ProcessResult{powershell_status, ""};
    };
  }
  // Must match the path that sendto_shortcut derives from s.appdata, or the tests would look for
  // the file in the wrong place.
  fs::path shortcut() const { return tmp.path() / "Microsoft" / "Windows" / "SendTo" / "Norvane.lnk"; }

  test::TempDir tmp;
  std::shared_ptr<test::FakeRegistry> registry = std::make_shared<test::FakeRegistry>();
  std::shared_ptr<test::FakeProcesses> processes = std::make_shared<test::FakeProcesses>();
  std::vector<std::string> events;
  int powershell_status = 0;
  Services s;
};

TEST(ShellWindows, CommandLineQuotesThePathAndLeavesOutEmptyParts) {
  struct Case {
    std::string exe, args, expected;
  };
  // The program path is quoted even without spaces, and empty arguments leave no double space
  // before --send. The shell puts the selected path in place of %1.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Norvane\\Norvane.exe", "", "\"C:\\Program Files\\Norvane\\Norvane.exe\" --send \"%1\""},
      {"C:\\dev\\norvane.exe", "-x run", "\"C:\\dev\\norvane.exe\" -x run --send \"%1\""},
      {"C:\\Users\\Ayşe Işık\\n.exe", "", "\"C:\\Users\\Ayşe Işık\\n.exe\" --send \"%1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.exe, c.args), c.expected);
}

TEST(ShellWindows, PowerShellLiteralDoublesSingleQuotesOnly) {
  EXPECT_EQ(ps_quote(""), "''");
  EXPECT_EQ(ps_quote("C:\\Users\\O'Brien\\x.exe"), "'C:\\Users\\O''Brien\\x.exe'");
  // Each of the two quotes is doubled, giving four, and the enclosing pair makes six.
  EXPECT_EQ(ps_quote("''"), "''''''");
  // Inside a single-quoted PowerShell string, dollar signs, double quotes and backticks are plain
  // characters, so only the single quote needs care.
  EXPECT_EQ(ps_quote("$env:x \"y\" `z` ğ"), "'$env:x \"y\" `z` ğ'");  // nothing else is touched
}

TEST(ShellWindows, ShortcutScriptForAPathWithASingleQuote) {
  const std::string exe = "C:\\Users\\O'Brien\\Norvane\\Norvane.exe";
  const std::string lnk = "C:\\Users\\O'Brien\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Norvane.lnk";
  // The arguments hold no %1, unlike the registry command, because Send To appends the chosen
  // paths itself. The ",0" picks the first icon in the program file.
  EXPECT_EQ(shortcut_script(path_of_utf8(lnk), launch_command(exe)),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut("
            "'C:\\Users\\O''Brien\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Norvane.lnk');"
            "$s.TargetPath='C:\\Users\\O''Brien\\Norvane\\Norvane.exe';"
            "$s.Arguments='--send';"
            "$s.IconLocation='C:\\Users\\O''Brien\\Norvane\\Norvane.exe,0';"
            "$s.Description='Norvane ile gönder';$s.Save()");
  // Extra arguments come before --send, trimmed.
  EXPECT_NE(shortcut_script(path_of_utf8(lnk), {exe, "-x"}).find("$s.Arguments='-x --send';"), std::string::npos);
}

TEST(ShellWindows, ShortcutNeedsAppdata) {
  EXPECT_FALSE(sendto_shortcut(std::nullopt));
  // An empty APPDATA counts as unset; otherwise the shortcut path would be relative to the current
  // folder.
  EXPECT_FALSE(sendto_shortcut(""));
  EXPECT_EQ(sendto_shortcut("/x"), path_of_utf8("/x") / "Microsoft" / "Windows" / "SendTo" / "Norvane.lnk");
}

TEST_F(ShellWindowsTest, RegisterTwiceLeavesOneSetOfEntriesWithTheSecondRunsValues) {
  s.launch = launch_command("C:\\old\\Norvane.exe");
  register_menu(s);
  s.launch = launch_command("C:\\Users\\O'Brien\\Yeni Klasör\\Norvane.exe");
  register_menu(s);

  const std::string exe = "C:\\Users\\O'Brien\\Yeni Klasör\\Norvane.exe";
  std::vector<std::string> expected;
  // Each line reads key|name=value. The command is the key's default value, whose name is empty,
  // hence "|=".
  for (const std::string& verb : {STAR, FOLDER}) {
    expected.push_back(verb + "|Icon=\"" + exe + "\",0");
    expected.push_back(verb + "|MUIVerb=Norvane ile gönder");
    expected.push_back(verb + "|MultiSelectModel=Player");
    expected.push_back(verb + "\\command|=\"" + exe + "\" --send \"%1\"");
  }
  std::sort(expected.begin(), expected.end());
  auto all = registry->dump("");
  std::sort(all.begin(), all.end());
  // Comparing the whole registry, not single values, also catches anything left from the first
  // run, such as the old path.
  EXPECT_EQ(all, expected);

  // Each run: both bases in order, then PowerShell with the script, then the notice.
  ASSERT_EQ(processes->runs.size(), 2u);
  const auto& argv = processes->runs.back();
  // Stops the test here if the count is wrong, since the lines below index into argv.
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], s.powershell);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  // The script travels as one argument, so its spaces and quotes need no further splitting by the
  // caller.
  EXPECT_EQ(argv[4], shortcut_script(shortcut(), s.launch));
  EXPECT_EQ(events, (std::vector<std::string>{"powershell", "notify", "powershell", "notify"}));
  EXPECT_EQ(std::vector<std::string>(registry->calls.begin(), registry->calls.begin() + 4),
            (std::vector<std::string>{"set " + STAR + "|MUIVerb", "set " + STAR + "|Icon",
                                      "set " + STAR + "|MultiSelectModel", "set " + STAR + "\\command|"}));
  EXPECT_TRUE(fs::exists(shortcut()));
}

TEST_F(ShellWindowsTest, UnregisterRemovesExactlyWhatRegisterWrote) {
  // Other programs' entries below both bases (so the bases exist, as they
  // do on Windows; parents that register had to create would stay).
  registry->set_text("Software\\Classes\\*\\shell\\Other", "MUIVerb", "someone else's");
  registry->set_text("Software\\Classes\\Directory\\shell\\find", "", "");
  // A copy of the key set. Comparing it as well as the values catches a key left behind empty,
  // which has no value to list.
  auto before = registry->keys;
  register_menu(s);
  unregister_menu(s);
  EXPECT_EQ(registry->keys, before);
  EXPECT_EQ(registry->dump(""), (std::vector<std::string>{"Software\\Classes\\*\\shell\\Other|MUIVerb=someone else's",
                                                          "Software\\Classes\\Directory\\shell\\find|="}));
  EXPECT_FALSE(fs::exists(shortcut()));
  // The subkey goes before its verb key, base by base.
  std::vector<std::string> deletes;
  for (const auto& c : registry->calls) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    if (c.rfind("delete ", 0) == 0) deletes.push_back(c);
  }
  // The order matters because a key that still has a subkey cannot be deleted.
  EXPECT_EQ(deletes, (std::vector<std::string>{"delete " + STAR + "\\command", "delete " + STAR,
                                               "delete " + FOLDER + "\\command", "delete " + FOLDER}));
  EXPECT_EQ(events.back(), "notify");
}

TEST_F(ShellWindowsTest, UnregisterWithNothingRegisteredSucceedsAndNotifies) {
  EXPECT_NO_THROW(unregister_menu(s));
  // Absent keys and an absent shortcut are no failure, and no PowerShell run is needed to remove
  // anything.
  EXPECT_EQ(events, (std::vector<std::string>{"notify"}));
}

TEST_F(ShellWindowsTest, FailuresStopWhereTheyHappen) {
  // A refused registry write: nothing after it, no PowerShell, no notice.
  registry->refuse_under = FOLDER;
  // The file base is written first, so the refusal comes in the middle of the work, at the folder
  // base.
  EXPECT_THROW(register_menu(s), std::system_error);
  EXPECT_TRUE(processes->runs.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(registry->get_text(STAR + "\\command", "").has_value());  // not taken back

}

TEST_F(ShellWindowsTest, AFailedShortcutStepTakesTheKeysBack) {
  // An entry of another program makes sure that taking the keys back removes only what registering
  // added.
  registry->set_text("Software\\Classes\\*\\shell\\Other", "MUIVerb", "someone else's");
  const auto before = registry->dump("");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The cases run in order on one fixture and build on each other: the status stays 1, then the
  // answer is replaced, then APPDATA is removed.
  const std::vector<Case> cases = {
      {"PowerShell fails", [this] { powershell_status = 1; }},
      {"PowerShell cannot start",
       [this] {
         processes->answer = [](const std::vector<std::string>&) -> platform::ProcessResult {
           throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "powershell");
         };
       }},
      {"no APPDATA", [this] { s.appdata.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    events.clear();
    EXPECT_ANY_THROW(register_menu(s));
    // Unlike a refused registry write, a failure in the shortcut step leaves the registry as it
    // was before the call.
    EXPECT_EQ(registry->dump(""), before);
    EXPECT_EQ(std::count(events.begin(), events.end(), "notify"), 0);
  }
}

TEST_F(ShellWindowsTest, WithoutAppdataUnregisterFailsAfterItsRegistryWork) {
  register_menu(s);
  s.appdata.reset();
  events.clear();
  EXPECT_THROW(unregister_menu(s), std::runtime_error);
  // The keys are gone although the call threw, so an exception from unregister_menu does not mean
  // that nothing was changed.
  EXPECT_FALSE(registry->keys.count(STAR));
  EXPECT_TRUE(events.empty());
}

TEST_F(ShellWindowsTest, UnregisterStopsAtAVerbKeyThatHoldsAnotherSubkey) {
  register_menu(s);
  // A subkey that registering did not write. The command subkey can still be deleted, but then the
  // verb key itself is refused.
  registry->set_text(STAR + "\\extra", "", "x");
  events.clear();
  EXPECT_THROW(unregister_menu(s), std::system_error);
  EXPECT_TRUE(registry->keys.count(STAR));
  EXPECT_TRUE(registry->keys.count(FOLDER));  // the second base is not reached
  // The shortcut is removed only after both bases, so a stop at the first one leaves it in place.
  EXPECT_TRUE(fs::exists(shortcut()));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace norv::shell_windows
