// macOS: an address opens with the system's "open", started detached and
// never through a shell.
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace norv {

UrlOpener system_url_opener() {
  return [](const std::string& url) {
    try {
      platform::system_process_runner()->start_detached({"/usr/bin/open", url});
    } catch (const std::exception&) {
      // Whether a browser could be started is not reported.
    }
  };
}

}  // namespace norv
