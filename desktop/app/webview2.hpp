#pragma once

// The Windows web view runtime check made before the window opens. The
// registry, the message box and the browser are parameters so the logic runs
// anywhere; the Windows bindings live in platform/webview2_win.cpp.

#include <functional>
#include <optional>
#include <string>

#include "platform/opener.hpp"
#include "platform/system.hpp"

namespace norv {

inline constexpr const char* WEBVIEW2_CLIENT =
    "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* WEBVIEW2_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Reads the value "pv" of `key` under the root "HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER"; absent when the key or value cannot be read.
using RegistryReader = std::function<std::optional<std::string>(const std::string& root, const std::string& key)>;

// Shows a message box (UTF-8 texts, MessageBoxW flags) and gives its result.
using ShowMessage = std::function<int(const std::string& caption, const std::string& text, unsigned flags)>;

inline constexpr unsigned MB_YES_NO_WARNING = 0x34;
inline constexpr int MB_ANSWER_YES = 6;

inline constexpr unsigned MB_OK_ERROR = 0x10;

// The WebView2 loader's answer: the version of the runtime it would start,
// absent when there is no loader or no runtime. A runtime installed for the
// user alone need not appear under the registry keys.
using LoaderVersion = std::function<std::optional<std::string>()>;

// True when one of the three runtime keys holds a real version.
[[nodiscard]] bool has_webview2(const RegistryReader& read_value);

// May the window open? Always on other systems; on Windows, when neither the
// registry nor the loader (when given) knows a runtime, the user is offered
// the download page and the answer is false.
[[nodiscard]] bool ensure_webview2(System system, const RegistryReader& read_value, const ShowMessage& message_box,
                                   const UrlOpener& open_url);
[[nodiscard]] bool ensure_webview2(System system, const RegistryReader& read_value, const LoaderVersion& loader,
                                   const ShowMessage& message_box, const UrlOpener& open_url);

// The steps of the window's start on the runtime that can fail.
enum class WebView2Stage { loader, environment, controller, browser_process };

// The user's message for a start that failed at `stage` with `hresult`:
// names the step and the code ("0x80070002").
[[nodiscard]] std::string webview2_failure_text(WebView2Stage stage, long hresult);
[[nodiscard]] std::string hresult_text(long hresult);

// A key the browser would act on (reload, zoom, find, print, save, view
// source, downloads, developer tools, back and forward, caret browsing): the
// window swallows it in a release build. `key` is the Windows virtual-key code.
[[nodiscard]] bool browser_key(unsigned key, bool ctrl, bool shift, bool alt);

// "#rrggbb" as its three components; absent for anything else.
struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
[[nodiscard]] std::optional<Rgb> parse_rgb(const std::string& text);

// The running system's check (registry, MessageBoxW and the browser on Windows).
[[nodiscard]] bool ensure_webview2();

}  // namespace norv
