/*
 * Binds the runtime check to Windows: one function reads the version text from the registry, the
 * other shows a message box, both converting between UTF-8 and UTF-16.
 */
#include <windows.h>

#include <string>

#include "app/webview2_platform.hpp"
#include "platform/wide.hpp"

namespace norv {

namespace {

struct Key {
  HKEY handle = nullptr;
  // Closes the key on every return path of the reader.
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

}  // namespace

RegistryReader platform_registry_reader() {
  return [](const std::string& root, const std::string& key) -> std::optional<std::string> {
    HKEY base = root == "HKEY_CURRENT_USER" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    Key k;
    if (RegOpenKeyExW(base, win::to_wide(key).c_str(), 0, KEY_READ, &k.handle) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.handle, L"pv", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // `size` counts bytes; the extra zero character ends a text stored without a terminator. 26
    // bytes give 13 + 1 = 14 characters.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k.handle, L"pv", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // Drops the trailing zeros, which would otherwise stay in the version.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return win::to_utf8(value);
  };
}

ShowMessage platform_message_box() {
  return [](const std::string& caption, const std::string& text, unsigned flags) {
    return MessageBoxW(nullptr, win::to_wide(text).c_str(), win::to_wide(caption).c_str(), flags);
  };
}

}  // namespace norv
