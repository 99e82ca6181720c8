#include <windows.h>

#include <string>

#include "platform/system.hpp"

namespace norv {

std::filesystem::path executable_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
  return (ec ? std::filesystem::path(buf) : resolved).parent_path();
}

}  // namespace norv
