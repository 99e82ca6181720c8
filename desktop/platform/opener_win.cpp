// Windows: an address opens with the default handler of its scheme
// (ShellExecuteW "open"). Only web addresses are handed over, so that no
// text can name a program or a file to run.
#include <windows.h>
#include <shellapi.h>

#include "platform/opener.hpp"
#include "platform/wide.hpp"

namespace norv {

UrlOpener system_url_opener() {
  return [](const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    ShellExecuteW(nullptr, L"open", win::to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };
}

}  // namespace norv
