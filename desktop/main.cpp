// The executable's entry. It links only the C++ runtime, so that a launch
// that hands its paths to the running window starts fast; the window run
// (and everything it needs) is loaded from the window module only when this
// process opens the window, in this same process so it keeps the listener.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "light/cli.hpp"
#include "light/instance.hpp"

// The launch benchmark builds a copy of this program on another port, so a
// window that runs on the machine is never disturbed by it.
#ifndef NORV_HANDOFF_PORT
#define NORV_HANDOFF_PORT norv::INSTANCE_PORT
#endif

namespace {

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Loads the window module and runs the window; returns the process status.
int run_window(const std::vector<std::string>& paths, int listener) {
  std::string module = executable_dir() + "/libnorvane_window.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(const char* const* paths, int count, int listener);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "norv_run_window"));
  if (!entry) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::vector<const char*> argv;
  for (const auto& p : paths) argv.push_back(p.c_str());
  return entry(argv.data(), static_cast<int>(argv.size()), listener);
}

}  // namespace

int main(int argc, char** argv) {
  norv::ensure_std_streams();
  std::vector<std::string> args(argv + 1, argv + argc);
  norv::Command command = norv::parse(args);

  if (command.word == "register" || command.word == "unregister") {
    // Menu integration exists for Windows and macOS only.
    std::fprintf(stderr, "%s\n", norv::NO_SHELL_INTEGRATION);
    return 1;
  }

  // Relative paths are taken against this launch's working folder, which
  // the window that receives them does not share.
  std::error_code no_cwd;
  std::vector<std::string> paths = norv::absolute_paths(command.paths, std::filesystem::current_path(no_cwd));

  // The paths go to the window that holds the port; when it cannot be
  // reached this process opens a window of its own without the service.
  std::optional<int> listener = norv::become_primary(NORV_HANDOFF_PORT);
  norv::HandOffOptions hand_off;
  hand_off.port = NORV_HANDOFF_PORT;
  if (!listener && norv::send_to_primary(paths, hand_off)) return 0;
  return run_window(paths, listener.value_or(-1));
}
