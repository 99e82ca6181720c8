/*
 * Reads the current user's proxy values from the registry each time the returned reader is called.
 * The on/off value decides whether there are settings at all; the two texts are optional and stay
 * empty when they can't be read.
 */
#include <windows.h>

#include <string>

#include "platform/internet_settings.hpp"
#include "platform/wide.hpp"

namespace norv {

namespace {

constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string read_text(const wchar_t* name) {
  DWORD bytes = 0;
  // A first call without a buffer gives the size in bytes, not characters.
  if (RegGetValueW(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return {};
  }
  // The stored size counts the terminator, which must not stay in the string.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win::to_utf8(value);
}

}  // namespace

InternetSettingsReader system_internet_settings() {
  return []() -> std::optional<InternetSettings> {
    DWORD enabled = 0;
    DWORD size = sizeof enabled;
    if (RegGetValueW(HKEY_CURRENT_USER, KEY, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    InternetSettings settings;
    settings.enabled = enabled != 0;
    settings.server = read_text(L"ProxyServer");
    settings.bypass = read_text(L"ProxyOverride");
    return settings;
  };
}

}  // namespace norv
