/*
 * Finds the folder of the running executable, builds an absolute module path from it and looks up
 * one symbol there with dlopen and dlsym. A failed lookup of the executable travels up as an empty
 * string, which the entry function turns into a message on stderr and nullptr.
 */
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

#include "light/own_module.hpp"

namespace norv {

namespace {

// The executable's own file, links resolved; empty when the system does not
// say. Never the working folder.
std::string executable_file() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With no room to write to, this call only stores the needed size, terminating null included.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (size == 0 || _NSGetExecutablePath(raw.data(), &size) != 0) return {};
  // realpath allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(raw.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
#else
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned count.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

std::string executable_dir() {
  std::string path = executable_file();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/x/norvane" gives "/opt/x"; "/norvane" gives "/", not an empty string, which would count
  // as failure.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void* own_module_entry(const char* file, const char* symbol, const char* noun) {
  const std::string dir = executable_dir();
  if (dir.empty() || dir.front() != '/') {
    std::fprintf(stderr, "%s bulunamadı: programın kendi klasörü okunamadı.\n", noun);
    return nullptr;
  }
#if defined(NORV_WINDOW_MODULE_DIR)
  // The installed Linux build: <prefix>/bin/norvane, <prefix>/lib/norvane/.
  const std::string module = dir + "/" NORV_WINDOW_MODULE_DIR "/" + file;
#else
  // The root folder already ends in a slash, so none is added.
  const std::string module = (dir == "/" ? dir : dir + "/") + file;
#endif
  // An absolute path: dlopen searches no folder for it.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s yüklenemedi: %s (%s)\n", noun, module.c_str(), dlerror());
    return nullptr;
  }
  void* entry = dlsym(handle, symbol);
  if (!entry) std::fprintf(stderr, "%s kullanılamıyor: %s (%s)\n", noun, module.c_str(), dlerror());
  return entry;
}

}  // namespace norv
