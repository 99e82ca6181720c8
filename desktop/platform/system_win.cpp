/*
 * Finds where the running program lies and what an environment variable holds, as wide Win32 calls
 * whose results leave as a path or as UTF-8.
 */
#include <windows.h>

#include <string>

#include "platform/system.hpp"
#include "platform/wide.hpp"

namespace norv {

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path() / "norvane.exe";
    // A truncated path returns the buffer size itself, so only a smaller n is complete; otherwise
    // 260 grows to 520, then 1040.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
  return ec ? std::filesystem::path(buf) : resolved;
}

std::optional<std::string> environment_variable(const std::string& name) {
  std::wstring key = win::to_wide(name);
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), size);
  // On success n leaves out the terminating null that size counted; a value that grew between the
  // two calls gives n >= size and an empty text.
  value.resize(n < size ? n : 0);
  return win::to_utf8(value);
}

}  // namespace norv
