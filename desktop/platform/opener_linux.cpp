#include "platform/opener.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/process.hpp"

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

}  // namespace

UrlOpener system_url_opener() {
  return [](const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    // Started detached, holding none of this process's sockets or files: a
    // browser that the opener starts may outlive the window by far.
    try {
      platform::system_process_runner()->start_detached(browser && *browser ? browser_command(browser, url)
                                                                            : std::vector<std::string>{"xdg-open", url});
    } catch (const std::exception&) {
      // Whether a browser could be started is not reported.
    }
  };
}

}  // namespace norv
