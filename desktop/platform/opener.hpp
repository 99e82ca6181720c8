#pragma once

#include <functional>
#include <string>

namespace norv {

// Opens an address with the system's default handler (browser). Whether a
// browser could be started is not reported.
using UrlOpener = std::function<void(const std::string& url)>;

// The running system's opener. On Linux the command named by $BROWSER when it
// is set, otherwise xdg-open; started detached, never through a shell.
[[nodiscard]] UrlOpener system_url_opener();

}  // namespace norv
