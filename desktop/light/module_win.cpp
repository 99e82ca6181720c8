#include <windows.h>

#include <cstdio>
#include <string>

#include "light/module.hpp"
#include "platform/wide.hpp"

namespace norv {

namespace {

// The executable's own file; empty when the system does not say. Never the
// working folder: a module planted where the user starts the program from
// must not run.
std::wstring executable_file() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace

void* module_function(const std::string& file, const char* symbol, const char* what) {
  const std::wstring exe = executable_file();
  const auto slash = exe.find_last_of(L"\\/");
  if (exe.empty() || slash == std::wstring::npos) {
    std::fprintf(stderr, "%s bulunamadı: programın kendi klasörü okunamadı.\n", what);
    return nullptr;
  }
  const std::wstring module = exe.substr(0, slash + 1) + win::to_wide(file);
  // An absolute path: no folder is searched for the module, and its own
  // dependencies are looked for in its folder first.
  HMODULE handle = LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!handle) {
    std::fprintf(stderr, "%s yüklenemedi: %s (hata %lu)\n", what, win::to_utf8(module).c_str(), GetLastError());
    return nullptr;
  }
  void* entry = reinterpret_cast<void*>(GetProcAddress(handle, symbol));
  if (!entry) std::fprintf(stderr, "%s kullanılamıyor: %s (hata %lu)\n", what, win::to_utf8(module).c_str(), GetLastError());
  return entry;
}

}  // namespace norv
