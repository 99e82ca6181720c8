#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

// $BROWSER is process-wide: each case sets it and restores what was there.
class BrowserVariable {
 public:
  explicit BrowserVariable(const std::string& value) {
    if (const char* old = std::getenv("BROWSER")) old_ = old;
    setenv("BROWSER", value.c_str(), 1);
  }
  ~BrowserVariable() {
    if (old_) setenv("BROWSER", old_->c_str(), 1);
    else unsetenv("BROWSER");
  }

 private:
  std::optional<std::string> old_;
};

TEST(Opener, BrowserVariableNamesTheCommandAndGetsTheAddressAsOneArgument) {
  test::TempDir dir;
  auto out = dir.path() / "args";
  auto script = dir.write("browser", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("OUT", out.c_str(), 1);
  const std::string url = "http://127.0.0.1:5/desktop/connect?port=1&state=a b;$(touch x)";
  struct Case {
    std::string browser;
    std::string expected;
  };
  for (const Case& c : {Case{script.string(), "[" + url + "]"},
                        Case{script.string() + " --new-window:other-browser", "[--new-window][" + url + "]"},
                        Case{script.string() + " --url=%s -x", "[--url=" + url + "][-x]"}}) {
    SCOPED_TRACE(c.browser);
    std::filesystem::remove(out);
    BrowserVariable browser(c.browser);
    system_url_opener()(url);
    ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(test::read_file(out), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists("x"));  // nothing went through a shell
  unsetenv("OUT");
}

// A browser that the opener starts may run long after the window: it holds
// none of the program's descriptors (a listening socket above all).
TEST(Opener, TheStartedBrowserHoldsNoneOfTheProgramsDescriptors) {
  test::TempDir dir;
  auto out = dir.path() / "fds";
  auto script = dir.write("browser", "#!/bin/sh\nls /proc/$$/fd > \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("OUT", out.c_str(), 1);
  // Made the way a library's server makes it: without close-on-exec.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  const int held = ::dup2(listening, 57);
  ASSERT_EQ(held, 57);
  ::listen(held, 1);
  {
    BrowserVariable browser(script.string());
    system_url_opener()("http://127.0.0.1:5/");
  }
  ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(out); }));
  ::close(held);
  ::close(listening);
  std::istringstream listed(test::read_file(out));
  for (std::string fd; listed >> fd;) EXPECT_NE(fd, "57") << "the browser holds the program's socket";
  unsetenv("OUT");
}

}  // namespace
}  // namespace norv
