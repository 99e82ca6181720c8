/*
 * Derives the window module's folder from the executable's by comparing text alone, without
 * touching the file system.
 */
#include <string_view>

#include "light/window_module.hpp"

namespace norv {

std::string window_module_folder(const std::string& executable_dir, bool macos) {
  constexpr std::string_view bundle_executables = "/Contents/MacOS";
  if (macos && executable_dir.size() > bundle_executables.size() && executable_dir.ends_with(bundle_executables)) {
    // "/A.app/Contents/MacOS" loses its last five characters and becomes
    // "/A.app/Contents/Frameworks".
    return executable_dir.substr(0, executable_dir.size() - std::string_view("MacOS").size()) + "Frameworks";
  }
  return executable_dir;
}

}  // namespace norv
