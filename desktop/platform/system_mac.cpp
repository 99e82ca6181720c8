/*
 * Asks the dynamic loader for the executable's path and resolves its links, and reads environment
 * variables.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <cstdlib>
#include <system_error>

#include "platform/system.hpp"

namespace norv {

// Inside the bundle: .../Norvane.app/Contents/MacOS.
std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  // Without a buffer the call only stores the size needed, including the terminating null.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::filesystem::current_path() / "norvane";
  // Cuts the string at the first null, so the terminator does not become part of the path.
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
  return ec ? std::filesystem::path(buf) : resolved;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace norv
