#include <filesystem>

#include <gtest/gtest.h>

#include "light/cli.hpp"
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

}  // namespace
}  // namespace norv
