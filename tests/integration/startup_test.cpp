// Runs the built program the way a user's shell would, for the start-ups
// that end before any window: they need no display.

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/instance.hpp"
#include "light/instance.hpp"
#include "base/settings.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs NORV_BIN with `args` in a clean environment holding only `env`,
// in the working folder `cwd` when one is given.
Outcome run(const test::TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd = {},
            const fs::path& program = NORV_BIN) {
  std::string command = cwd.empty() ? "" : "cd " + quote(cwd.string()) + " && ";
  command += "env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : env) command += " " + k + "=" + quote(v);
  command += " " + quote(program.string());
  for (const auto& a : args) command += " " + quote(a);
  command += " >/dev/null 2>" + quote((dir.path() / "stderr").string()) + " </dev/null";
  int raw = std::system(command.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(dir.path() / "stderr");
  std::stringstream s;
  s << in.rdbuf();
  o.err = s.str();
  return o;
}

bool instance_port_free() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(INSTANCE_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// The hand-off port is taken: a window runs on this machine. A developer's
// run skips the test; a CI run (CI=true), where nothing else may hold it,
// fails it rather than pass without testing.
void hand_off_port_busy(const char* why) {
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << why;
    return;
  }
  GTEST_SKIP() << why;
}

// On Linux the program's own --register writes the file managers' menus of
// this user under its home, and --unregister takes them away again; neither
// writes a log.
TEST(Startup, RegisterWritesTheFileManagerMenusOfThisUserAndUnregisterRemovesThem) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::vector<std::pair<std::string, std::string>> env{{"HOME", home.string()}};
  const fs::path scripts = home / ".local" / "share" / "nautilus" / "scripts";
  auto o = run(dir, {"--register"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(fs::is_directory(scripts));
  EXPECT_FALSE(fs::is_empty(scripts));
  o = run(dir, {"--unregister"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(!fs::exists(scripts) || fs::is_empty(scripts));
  EXPECT_FALSE(fs::exists(home / ".norv-desktop")) << "no log for a one-shot command";
}

TEST(Startup, TheWindowModuleComesOnlyFromTheProgramsOwnFolder) {
  if (!instance_port_free()) return hand_off_port_busy("another window holds the hand-off port");
  // The program alone in its folder, started from a folder that holds a
  // module of the right name.
  test::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "cwd");
  const fs::path program = dir.path() / "bin" / "norvane";
  fs::copy_file(NORV_BIN, program);
  fs::copy_file(NORV_PLANTED_MODULE, dir.path() / "cwd" / "libnorvane_window.so");

  auto o = run(dir, {"--send", "a.txt"}, {{"HOME", (dir.path() / "home").string()}}, dir.path() / "cwd", program);
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "cwd" / "planted-ran")) << "the planted module ran";
  // The message names the module the program looked for, by its full path.
  EXPECT_NE(o.err.find("Pencere modülü yüklenemedi: " + (dir.path() / "bin" / "libnorvane_window.so").string()),
            std::string::npos)
      << o.err;
}

TEST(Startup, BadServerAddressOrDataFolderEndsBeforeAnyWindow) {
  if (!fs::exists(fs::path(NORV_BIN).parent_path() / "libnorvane_window.so")) GTEST_SKIP() << "built without the window";
  if (!instance_port_free()) return hand_off_port_busy("another window holds the hand-off port");
  const std::string root =
      "Sunucu adresi yalnız kök adres olmalı (ör. " + std::string(settings::DEFAULT_SERVER_URL) + ").\n";
  struct Case {
    std::string server;
    bool home_is_file;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"http://files.example.com", false, "Sunucu adresi https ile başlamalı.\n"},
      {"https://files.example.com/yol", false, root},
      {"https://files.example.com", true, "Veri klasörü kullanılamıyor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    test::TempDir dir;
    fs::path home = c.home_is_file ? dir.write("home", "") : dir.path() / "home";
    auto o = run(dir, {"--send", "a.txt"}, {{"HOME", home.string()}, {"NORV_SERVER_URL", c.server}});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
    std::ifstream log(home / ".norv-desktop" / "desktop.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "") << "nothing logged";
  }
}

TEST(Startup, RelativePathsReachTheRunningWindowAbsolute) {
  if (!instance_port_free()) return hand_off_port_busy("another window holds the hand-off port");
  auto listener = become_primary(INSTANCE_PORT);
  if (!listener) return hand_off_port_busy("another window took the hand-off port");
  // This process stands in for the running window.
  struct Received {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
  };
  auto received = std::make_shared<Received>();
  serve(*listener, [received](const std::vector<std::string>& paths) {
    std::lock_guard lock(received->mutex);
    received->calls.push_back(paths);
  });

  test::TempDir dir;
  fs::path work = dir.path() / "iş" / "alt";
  fs::create_directories(work);
  auto o = run(dir, {"--send", "report.pdf", "../other.txt", "/tmp/./x//y.txt"},
               {{"HOME", (dir.path() / "home").string()}}, work);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> expected = {(work / "report.pdf").string(), (dir.path() / "iş" / "other.txt").string(),
                                             "/tmp/x/y.txt"};
  auto arrived = [&] {
    std::lock_guard lock(received->mutex);
    return std::find(received->calls.begin(), received->calls.end(), expected) != received->calls.end();
  };
  if (!test::wait_for(arrived)) {
    std::lock_guard lock(received->mutex);
    ADD_FAILURE() << "paths received: " << testing::PrintToString(received->calls);
  }
  shutdown(*listener, SHUT_RDWR);
  close(*listener);
}

}  // namespace
}  // namespace norv
