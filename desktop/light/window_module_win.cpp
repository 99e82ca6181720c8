// The Windows window (WebView2) is the DLL norvane_window.dll beside the
// executable, loaded only by the process that opens the window, so that a
// launch which hands its paths over loads neither it nor the runtime.
#include <windows.h>

#include <cstdint>

#include "light/module.hpp"
#include "light/window_module.hpp"

namespace norv {

int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign) {
  using Entry = int (*)(const char* const* paths, int count, std::uintptr_t listener, int port_foreign);
  auto entry = reinterpret_cast<Entry>(module_function("norvane_window.dll", "norv_run_window", "Pencere modülü"));
  if (!entry) {
    // A windowed program has no console to read the reason from.
    if (listener) close_socket(*listener);
    MessageBoxW(nullptr, L"Norvane penceresi açılamadı: pencere modülü (norvane_window.dll) yüklenemedi.",
                L"Norvane", MB_OK | MB_ICONERROR);
    return 1;
  }
  std::vector<const char*> argv;
  for (const auto& p : paths) argv.push_back(p.c_str());
  return entry(argv.data(), static_cast<int>(argv.size()), listener.value_or(NO_SOCKET), port_foreign ? 1 : 0);
}

}  // namespace norv
