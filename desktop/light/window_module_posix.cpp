#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "light/window_module.hpp"

namespace norv {

namespace {

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign) {
  std::string module = executable_dir() + "/libnorvane_window.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(const char* const* paths, int count, int listener, int port_foreign);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "norv_run_window"));
  if (!entry) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::vector<const char*> argv;
  for (const auto& p : paths) argv.push_back(p.c_str());
  return entry(argv.data(), static_cast<int>(argv.size()), listener.value_or(NO_SOCKET), port_foreign ? 1 : 0);
}

}  // namespace norv
