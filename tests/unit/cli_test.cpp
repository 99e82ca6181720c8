#include <gtest/gtest.h>

#include "light/cli.hpp"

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

}  // namespace
}  // namespace norv
