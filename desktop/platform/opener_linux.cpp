#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "threads.hpp"

extern char** environ;

namespace norv {

namespace {

// argv for $BROWSER: its first entry (entries are separated by ':'), split at
// blanks; "%s" stands for the address, otherwise the address goes last.
std::vector<std::string> browser_command(const std::string& browser, const std::string& url) {
  std::string first = browser.substr(0, browser.find(':'));
  std::vector<std::string> argv;
  std::istringstream words(first);
  bool placed = false;
  for (std::string word; words >> word;) {
    if (auto at = word.find("%s"); at != std::string::npos) {
      word.replace(at, 2, url);
      placed = true;
    }
    argv.push_back(word);
  }
  if (!placed) argv.push_back(url);
  return argv;
}

// Starts argv in a session of its own; a helper thread reaps it when it ends.
void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  start_thread("", [pid] {
    int status;
    waitpid(pid, &status, 0);
  });
}

}  // namespace

UrlOpener system_url_opener() {
  return [](const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    if (browser && *browser) spawn_detached(browser_command(browser, url));
    else spawn_detached({"xdg-open", url});
  };
}

}  // namespace norv
