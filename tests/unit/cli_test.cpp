#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "light/cli.hpp"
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Command command = parse(c.argv);
    EXPECT_EQ(command.word, c.word);
    EXPECT_EQ(command.paths, c.paths);
  }
}

TEST(WindowsArgument, AQuotedDriveRootComesBackWithItsBackslash) {
  struct Case {
    std::string given, expected;
  };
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
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "real" / "sub", dir.path() / "link");
  // Through the link, "link/.." is "real" on disk; lexically it is the folder itself.
  const std::string base = dir.path().string();
  EXPECT_EQ(absolute_paths({"link/../a.txt", "link/b.txt"}, dir.path()),
            (std::vector<std::string>{base + "/a.txt", base + "/link/b.txt"}));
}

TEST(WindowModuleFolder, IsTheBundlesFrameworksOnlyForAMacBundlesExecutable) {
  struct Case {
    std::string dir;
    bool macos;
    std::string folder;
  };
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
  const std::vector<Case> cases = {
      {"register", true, false, 0, "", {"register"}},
      {"unregister", true, false, 0, "", {"unregister"}},
      {"register", true, true, 1, "Kayıt defterine yazılamadı\n", {"register"}},
      {"register", false, false, 1, std::string(NO_SHELL_INTEGRATION) + "\n", {}},
      {"unregister", false, false, 1, std::string(NO_SHELL_INTEGRATION) + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + (c.with_module ? " with module" : " without") + (c.fail ? ", failing" : ""));
    calls.clear();
    fail = c.fail;
    std::ostringstream err;
    auto given = c.with_module ? std::optional<ShellIntegration>(module) : std::nullopt;
    EXPECT_EQ(run_integration_command(c.word, given, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace norv
