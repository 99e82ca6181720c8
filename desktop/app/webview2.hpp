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

// True when one of the three runtime keys holds a real version.
[[nodiscard]] bool has_webview2(const RegistryReader& read_value);

// May the window open? Always on other systems; on Windows without the
// runtime the user is offered the download page and the answer is false.
[[nodiscard]] bool ensure_webview2(System system, const RegistryReader& read_value, const ShowMessage& message_box,
                                   const UrlOpener& open_url);

// The running system's check (registry, MessageBoxW and the browser on Windows).
[[nodiscard]] bool ensure_webview2();

}  // namespace norv
