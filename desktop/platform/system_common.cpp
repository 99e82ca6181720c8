/*
 * Tells which system the build targets, decided by the preprocessor, and derives the executable's
 * folder from its full path.
 */
#include "platform/system.hpp"

namespace norv {

System running_system() {
#if defined(_WIN32)
  return System::windows;
#elif defined(__APPLE__)
  return System::macos;
#else
  return System::other;
#endif
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

const char* platform_label(System system) {
  return system == System::macos ? "macOS" : "Windows";
}

}  // namespace norv
