/*
 * Finds the executable through the /proc/self/exe link, or assumes a name in the current folder
 * when that fails, and reads environment variables, keeping unset apart from empty.
 */
#include <cstdlib>
#include <system_error>

#include "platform/system.hpp"

namespace norv {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec) / "norvane";
  return exe;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace norv
