#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

#include "light/window_module.hpp"

namespace norv {

namespace {

#if defined(__APPLE__)
constexpr const char* MODULE_NAME = "libnorvane_window.dylib";
constexpr bool running_on_macos = true;
#else
constexpr const char* MODULE_NAME = "libnorvane_window.so";
constexpr bool running_on_macos = false;
#endif

// The executable's own file, links resolved; empty when the system does not
// say. Never the working folder: a module planted where the user starts the
// program from must not run.
std::string executable_file() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (size == 0 || _NSGetExecutablePath(raw.data(), &size) != 0) return {};
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(raw.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

std::string executable_dir() {
  std::string path = executable_file();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign) {
  const std::string dir = executable_dir();
  if (dir.empty() || dir.front() != '/') {
    std::fprintf(stderr, "Pencere modülü bulunamadı: programın kendi klasörü okunamadı.\n");
    return 1;
  }
#if defined(NORV_WINDOW_MODULE_DIR)
  // The installed Linux build: <prefix>/bin/norvane, <prefix>/lib/norvane/.
  const std::string module = dir + "/" NORV_WINDOW_MODULE_DIR "/" + MODULE_NAME;
#else
  const std::string folder = window_module_folder(dir, running_on_macos);
  const std::string module = (folder == "/" ? folder : folder + "/") + MODULE_NAME;
#endif
  // An absolute path: dlopen searches no folder for it.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "Pencere modülü yüklenemedi: %s (%s)\n", module.c_str(), dlerror());
    return 1;
  }
  using Entry = int (*)(const char* const* paths, int count, int listener, int port_foreign);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "norv_run_window"));
  if (!entry) {
    std::fprintf(stderr, "Pencere modülü kullanılamıyor: %s (%s)\n", module.c_str(), dlerror());
    return 1;
  }
  std::vector<const char*> argv;
  for (const auto& p : paths) argv.push_back(p.c_str());
  return entry(argv.data(), static_cast<int>(argv.size()), listener.value_or(NO_SOCKET), port_foreign ? 1 : 0);
}

}  // namespace norv
