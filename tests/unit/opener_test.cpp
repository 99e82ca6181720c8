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

// A stand-in browser: a script whose output, once it has ended, is in a file.
class FakeBrowser {
 public:
  explicit FakeBrowser(const std::string& body)
      : script_(dir_.write("browser", "#!/bin/sh\n{ " + body + "; } > \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n")) {
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    setenv("OUT", out_.c_str(), 1);
  }
  ~FakeBrowser() { unsetenv("OUT"); }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  [[nodiscard]] std::string command() const { return script_.string(); }
  // What the next start of the script prints.
  std::string next_output() {
    if (!test::wait_for([&] { return std::filesystem::exists(out_); })) return "(the browser never ran)";
    auto text = test::read_file(out_);
    std::filesystem::remove(out_);
    return text;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path out_ = dir_.path() / "out";
  std::filesystem::path script_;
};

TEST(Opener, BrowserVariableNamesTheCommandAndGetsTheAddressAsOneArgument) {
  FakeBrowser fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const std::string url = "http://127.0.0.1:5/desktop/connect?port=1&state=a b;$(touch x)";
  struct Case {
    std::string browser;
    std::string expected;
  };
  for (const Case& c : {Case{fake.command(), "[" + url + "]"},
                        Case{fake.command() + " --new-window:other-browser", "[--new-window][" + url + "]"},
                        Case{fake.command() + " --url=%s -x", "[--url=" + url + "][-x]"}}) {
    SCOPED_TRACE(c.browser);
    BrowserVariable browser(c.browser);
    system_url_opener()(url);
    EXPECT_EQ(fake.next_output(), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists("x"));  // nothing went through a shell
}

// A browser that the opener starts may run long after the window: it holds
// none of the program's descriptors (a listening socket above all).
TEST(Opener, TheStartedBrowserHoldsNoneOfTheProgramsDescriptors) {
  FakeBrowser fake("ls /proc/$$/fd");
  // Made the way a library's server makes it: without close-on-exec.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  const int held = ::dup2(listening, 57);
  ASSERT_EQ(held, 57);
  ::listen(held, 1);
  {
    BrowserVariable browser(fake.command());
    system_url_opener()("http://127.0.0.1:5/");
  }
  std::istringstream listed(fake.next_output());
  ::close(held);
  ::close(listening);
  for (std::string fd; listed >> fd;) EXPECT_NE(fd, "57") << "the browser holds the program's socket";
}

}  // namespace
}  // namespace norv
