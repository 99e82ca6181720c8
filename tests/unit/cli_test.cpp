/*
 * Tests the command line from its arguments to its output. parse picks the command from the first
 * argument, and parse_terminal then reads the options of a terminal command or throws a UsageError
 * with the message to show. Further tests cover the wording of times and progress, the redrawn
 * progress line, the handling of paths, and the register and unregister commands. Clocks, writers
 * and the integration module are replaced by small functions, so the results do not depend on real
 * time, a terminal or the system's settings.
 */
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/terminal_output.hpp"
#include "light/cli.hpp"
#include "light/commands.hpp"
#include "light/integration.hpp"
#include "light/window_module.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

TEST(Parse, FirstArgumentAloneDecides) {
  using Args = std::vector<std::string>;
  struct Case {
    Args argv;
    std::string word;
    Args paths;
  };
  // "--send" is dropped and all that follows are files, even "--register". A command word or
  // "--register" leaves paths empty, whatever follows. Any other first argument means open, and is
  // itself the first file. Words are compared exactly, so "Send" and "sendx" are files.
  const std::vector<Case> cases = {
      {{}, "open", {}},
      {{"--send"}, "open", {}},
      {{"--send", "a.txt", "--register", "b c.pdf"}, "open", {"a.txt", "--register", "b c.pdf"}},
      {{"--register"}, "register", {}},
      {{"--register", "a.txt", "--unregister"}, "register", {}},
      {{"--unregister", "x"}, "unregister", {}},
      {{"a.txt", "--register"}, "open", {"a.txt", "--register"}},
      {{"--unknown", "a.txt"}, "open", {"--unknown", "a.txt"}},
      {{"/tmp/şu dosya.txt"}, "open", {"/tmp/şu dosya.txt"}},
      // A command word only as the whole first argument; a file of that name is "./send".
      {{"send", "a.txt"}, "send", {}},
      {{"./send"}, "open", {"./send"}},
      {{"Send", "a.txt"}, "open", {"Send", "a.txt"}},
      {{"sendx"}, "open", {"sendx"}},
      {{"a.txt", "send"}, "open", {"a.txt", "send"}},
      {{"--send", "send"}, "open", {"send"}},
      {{"--help", "a.txt"}, "help", {}},
      {{"--version"}, "version", {}},
      {{"history"}, "history", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Command command = parse(c.argv);
    EXPECT_EQ(command.word, c.word);
    EXPECT_EQ(command.paths, c.paths);
  }
  // What follows a command word goes into args unread; parse_terminal sorts it into files and
  // options.
  EXPECT_EQ(parse({"send", "a.txt", "--days", "7"}).args, (std::vector<std::string>{"a.txt", "--days", "7"}));
}

// Covers accepted and refused arguments. A value may follow its option or be joined to it by "=",
// and "--to" may be repeated, while "--days" may not.
TEST(ParseTerminal, OptionsAnywhereAmongTheFiles) {
  TerminalArgs a = parse_terminal(
      "send", {"a.txt", "--days", "14", "--to", "x@y.z", "b", "--to=q@r.s", "--workspace=Ekip", "-q", "--json", "--", "--c"});
  EXPECT_EQ(a.files, (std::vector<std::string>{"a.txt", "b", "--c"}));
  EXPECT_EQ(a.days, 14);
  EXPECT_EQ(a.to, (std::vector<std::string>{"x@y.z", "q@r.s"}));
  EXPECT_EQ(a.workspace, "Ekip");
  EXPECT_TRUE(a.quiet);
  EXPECT_TRUE(a.json);
  EXPECT_FALSE(a.help);
  EXPECT_TRUE(parse_terminal("send", {"--bilinmeyen", "--help"}).help) << "help wins over a bad option";
  EXPECT_FALSE(parse_terminal("send", {"--", "--help"}).help) << "after -- it is a file";
  // A single dash is taken as a file name, not as an option.
  EXPECT_EQ(parse_terminal("send", {"-"}).files, std::vector<std::string>{"-"});
  EXPECT_TRUE(parse_terminal("token", {"--show"}).show);
  EXPECT_TRUE(parse_terminal("history", {"--json"}).json);

  struct Bad {
    std::string word;
    std::vector<std::string> args;
    std::string message;
  };
  // Each word has its own options: "--json" is fine for history and unknown to login. "--days" at
  // the end has no value at all, while "--days=" has an empty one, and the two give different
  // messages.
  const std::vector<Bad> bad = {
      {"send", {}, "Gönderilecek dosya verilmedi."},
      {"send", {"--json"}, "Gönderilecek dosya verilmedi."},
      {"send", {"a", "--days"}, "--days bir değer ister."},
      {"send", {"a", "--days", "7", "--days", "14"}, "--days bir kez verilir."},
      {"send", {"a", "--days", "7g"}, "--days bir gün sayısı olmalı: 7g"},
      {"send", {"a", "--days="}, "--days bir gün sayısı olmalı: "},
      {"send", {"a", "--workspace="}, "--workspace bir çalışma alanının adını ya da kimliğini ister."},
      {"send", {"a", "--quiet=1"}, "--quiet bir değer almaz."},
      {"send", {"a", "--show"}, "Bilinmeyen seçenek: --show"},
      {"history", {"a"}, "Beklenmeyen argüman: a"},
      {"login", {"--json"}, "Bilinmeyen seçenek: --json"},
      {"token", {"x"}, "Beklenmeyen argüman: x"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.word + " " + testing::PrintToString(c.args));
    try {
      (void)parse_terminal(c.word, c.args);
      // Reached only when no UsageError was thrown; without this line a wrongly accepted row would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TerminalTexts, DurationsAndProgressAsTheWindowWordsThem) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Zero is raised to one second and 44.6 is rounded to 45. At 605 the five seconds are dropped.
  // Just under an hour, 3599 stays at 59 minutes, but past an hour the minutes are rounded: 7170
  // is 1 hour 59.5 minutes and reads as 2 hours.
  for (const auto& c : std::vector<Case>{{0, "1 sn"}, {44.6, "45 sn"}, {60, "1 dk"}, {125, "2 dk 5 sn"}, {605, "10 dk"},
                                         {3599, "59 dk"}, {3600, "1 sa"}, {4200, "1 sa 10 dk"}, {7170, "2 sa"}}) {
    EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
  }
  using Json = nlohmann::json;
  // A null speed or remaining time drops out together with its separator.
  EXPECT_EQ(progress_text(Json{{"percent", 42}, {"done", "1.2 GB"}, {"total", "3 GB"}, {"speed", nullptr},
                               {"secondsLeft", nullptr}}),
            "%42 · 1.2 GB / 3 GB");
  EXPECT_EQ(progress_text(Json{{"percent", 42}, {"done", "1.2 GB"}, {"total", "3 GB"}, {"speed", "12.5 MB/sn"},
                               {"secondsLeft", 125}}),
            "%42 · 1.2 GB / 3 GB · 12.5 MB/sn · yaklaşık 2 dk 5 sn kaldı");
  EXPECT_EQ(progress_text(nullptr), "");
  // Both arguments are in seconds, the end first and the present second. Whole days are rounded
  // down, so 12.5 gives 12, and hours are rounded up, so 4.2 gives 5. No time left counts as
  // expired.
  EXPECT_EQ(link_left_text(1000 + 12.5 * 86400, 1000), "12 gün kaldı");
  EXPECT_EQ(link_left_text(1000 + 4.2 * 3600, 1000), "5 saat kaldı");
  EXPECT_EQ(link_left_text(1000, 1000), "Süresi doldu");
  EXPECT_EQ(lifetimes_text({7, 14, 30}), "7, 14 veya 30");
}

// The line is redrawn in place at most once per interval, padded over a
// longer line before it, and wiped before a message and at the end.
TEST(TerminalOutput, RedrawsInPlaceAndWipesBeforeMessages) {
  using Json = nlohmann::json;
  std::string err, out;
  double now = 100;
  Clock clock;
  // Time moves only when the test changes now, so the interval is checked without sleeping.
  clock.monotonic = [&] { return now; };
  TerminalIo io{[&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; }, false, true};
  TerminalOutput output(io, true, clock, 0.25);
  auto entry = [](int percent, const char* done) {
    return Json{{"percent", percent}, {"done", done}, {"total", "10 MB"}, {"speed", nullptr}, {"secondsLeft", nullptr}};
  };
  output.progress(entry(10, "1 MB"));
  EXPECT_EQ(err, "\r%10 · 1 MB / 10 MB");
  // Only 0.1 of the 0.25 seconds has passed, so the report for 20 percent must leave err as it
  // was.
  now += 0.1;
  output.progress(entry(20, "2 MB"));
  EXPECT_EQ(err, "\r%10 · 1 MB / 10 MB") << "redrawn before the interval";
  // Now 0.3 seconds since the last line that was drawn. The skipped report did not start the
  // interval again.
  now += 0.2;
  err.clear();
  output.progress(entry(100, "10 MB"));
  EXPECT_EQ(err, "\r%100 · 10 MB / 10 MB");
  now += 1;
  err.clear();
  output.progress(entry(9, "1 MB"));
  // The line before was 20 columns wide and this one is 17, so three blanks follow.
  EXPECT_EQ(err, "\r%9 · 1 MB / 10 MB   ") << "blanks over what the longer line left";
  err.clear();
  output.message("Atlandı: boş.txt (boş dosya)");
  // The wipe covers 17 columns, the width of the text and not its bytes: "·" takes two bytes in
  // UTF-8 but one column. The second "\r" brings the message to the start of the line.
  EXPECT_EQ(err, "\r" + std::string(17, ' ') + "\rAtlandı: boş.txt (boş dosya)\n");
  err.clear();
  output.progress(entry(50, "5 MB"));  // the first report after a message is drawn at once
  output.clear_progress(true);
  // Must draw nothing: after clear_progress(true) even a report passed with true stays off the
  // terminal.
  output.progress(entry(60, "6 MB"), true);
  output.result("https://link\n");
  // Ends with 18 blanks, the width of the line for 50 percent. The result itself goes to the other
  // writer, so redirected output holds only the link.
  EXPECT_EQ(err, "\r%50 · 5 MB / 10 MB\r" + std::string(18, ' ') + "\r");
  EXPECT_EQ(out, "https://link\n");

  // Not on a terminal, or asked to be quiet: never drawn.
  err.clear();
  TerminalOutput quiet(io, false, clock, 0.25);
  quiet.progress(entry(10, "1 MB"), true);
  quiet.clear_progress();
  EXPECT_EQ(err, "");
}

TEST(WindowsArgument, AQuotedDriveRootComesBackWithItsBackslash) {
  struct Case {
    std::string given, expected;
  };
  // Only a text of exactly three characters is changed: an ASCII letter, a colon and a quote. The
  // letter keeps its case, and the other rows come back as given.
  const std::vector<Case> cases = {
      {"D:\"", "D:\\"},  // Send To on "D:\" hands over "D:\"" with the backslash eaten
      {"c:\"", "c:\\"},
      {"D:\\", "D:\\"},
      {"D:\\Belgeler\\a.txt", "D:\\Belgeler\\a.txt"},
      {"D:", "D:"},
      {"1:\"", "1:\""},   // not a drive letter
      {"Ş:\"", "Ş:\""},  // nor is a non-ASCII letter
      {"DD:\"", "DD:\""},
      {"D:\"x", "D:\"x"},
      {"\"", "\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_argument(c.given), c.expected) << c.given;
}

TEST(AbsolutePaths, JoinWithTheWorkingFolderAndFoldLexically) {
  using Paths = std::vector<std::string>;
  struct Case {
    Paths given;
    std::string cwd;
    Paths expected;
  };
  // Folding works on the text alone: in "/w/x", "../up.txt" becomes "/w/up.txt". A slash at the
  // end is kept, "." gives the folder with one, and ".." cannot climb above the root. "--x" is a
  // file name by now, not an option.
  const std::vector<Case> cases = {
      {{}, "/home/ayşe/iş", {}},
      {{"report.pdf"}, "/home/ayşe/iş", {"/home/ayşe/iş/report.pdf"}},
      {{"./a//b/../c.txt", "../up.txt", "photos/"}, "/w/x", {"/w/x/a/c.txt", "/w/up.txt", "/w/x/photos/"}},
      {{"--x", "."}, "/w", {"/w/--x", "/w/"}},
      {{"/tmp/./x//y/../z.txt", "/"}, "/w", {"/tmp/x/z.txt", "/"}},
      {{"/tmp/../../etc"}, "/w", {"/etc"}},
      {{"şu dosya.txt", "caf\xE9"}, "/w", {"/w/şu dosya.txt", "/w/caf\xE9"}},  // bytes kept as they are
      {{"", "a.txt"}, "/w", {"", "/w/a.txt"}},  // an empty path names nothing
      {{"a.txt", "/b/./c"}, "", {"a.txt", "/b/c"}},  // no working folder: relative paths as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given) + " in " + c.cwd);
    EXPECT_EQ(absolute_paths(c.given, c.cwd), c.expected);
  }
}

TEST(AbsolutePaths, LinksAreNotFollowed) {
  test::TempDir dir;
  // The link's target lies two levels down on purpose. If it were directly in the folder, its
  // parent would be that folder, and following the link would give the same answer as folding the
  // text.
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "real" / "sub", dir.path() / "link");
  // Through the link, "link/.." is "real" on disk; lexically it is the folder itself.
  const std::string base = dir.path().string();
  EXPECT_EQ(absolute_paths({"link/../a.txt", "link/b.txt"}, dir.path()),
            (std::vector<std::string>{base + "/a.txt", base + "/link/b.txt"}));
}

// Only a folder ending in ".app/Contents/MacOS" on macOS is exchanged for its neighbour
// "Frameworks"; any other folder is returned unchanged.
TEST(WindowModuleFolder, IsTheBundlesFrameworksOnlyForAMacBundlesExecutable) {
  struct Case {
    std::string dir;
    bool macos;
    std::string folder;
  };
  // The "extra" row has the right names in the wrong place, and "/" has no parents to look at.
  const std::vector<Case> cases = {
      {"/Applications/Norvane.app/Contents/MacOS", true, "/Applications/Norvane.app/Contents/Frameworks"},
      {"/Users/gökçe/Uygulamalar/Norvane 2.app/Contents/MacOS", true,
       "/Users/gökçe/Uygulamalar/Norvane 2.app/Contents/Frameworks"},
      {"/Users/dev/norvane/build/dev", true, "/Users/dev/norvane/build/dev"},  // a development run
      {"/Contents/MacOS/extra", true, "/Contents/MacOS/extra"},
      {"/opt/Norvane.app/Contents/MacOS", false, "/opt/Norvane.app/Contents/MacOS"},  // only macOS has bundles
      {"/", true, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_module_folder(c.dir, c.macos), c.folder) << c.dir;
}

TEST(IntegrationCommand, RunsTheModulesOperationOrReportsWhyNot) {
  std::vector<std::string> calls;
  // The module's functions read this by reference, so a row can switch the failure on after the
  // module has been made.
  bool fail = false;
  ShellIntegration module{[&] {
                            calls.push_back("register");
                            if (fail) throw std::runtime_error("Kayıt defterine yazılamadı");
                          },
                          [&] { calls.push_back("unregister"); }};
  struct Case {
    std::string word;
    bool with_module, fail;
    int status;
    std::string err;
    std::vector<std::string> calls;
  };
  // The exception's text goes to err with a line break, and the status is 1. Without a module the
  // status is also 1, but the message is a fixed one and nothing is called.
  const std::vector<Case> cases = {
      {"register", true, false, 0, "", {"register"}},
      {"unregister", true, false, 0, "", {"unregister"}},
      {"register", true, true, 1, "Kayıt defterine yazılamadı\n", {"register"}},
      {"register", false, false, 1, std::string(NO_SHELL_INTEGRATION) + "\n", {}},
      {"unregister", false, false, 1, std::string(NO_SHELL_INTEGRATION) + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + (c.with_module ? " with module" : " without") + (c.fail ? ", failing" : ""));
    // The module and its list are shared by all rows, so the calls of the row before are cleared
    // first.
    calls.clear();
    fail = c.fail;
    std::ostringstream err;
    // An empty optional stands for a system without shell integration.
    auto given = c.with_module ? std::optional<ShellIntegration>(module) : std::nullopt;
    EXPECT_EQ(run_integration_command(c.word, given, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace norv
