/*
 * Opens the window through a plain C entry looked up by name in a shared library; the entry's
 * return value becomes the caller's result.
 */
#include "light/own_module.hpp"
#include "light/window_module.hpp"

namespace norv {

int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign) {
#if defined(__APPLE__)
  constexpr const char* file = "libnorvane_window.dylib";
#else
  constexpr const char* file = "libnorvane_window.so";
#endif
  using Entry = int (*)(const char* const* paths, int count, int listener, int port_foreign);
  auto entry = reinterpret_cast<Entry>(own_module_entry(file, "norv_run_window", "Pencere modülü"));
  if (!entry) return 1;
  // The pointers borrow the strings in `paths`, so those must stay unchanged until the entry
  // returns.
  std::vector<const char*> argv;
  for (const auto& p : paths) argv.push_back(p.c_str());
  return entry(argv.data(), static_cast<int>(argv.size()), listener.value_or(NO_SOCKET), port_foreign ? 1 : 0);
}

}  // namespace norv
