#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/system.hpp"

namespace norv {

// Inside the bundle: .../Norvane.app/Contents/MacOS.
std::filesystem::path executable_dir() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::filesystem::current_path();
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
  return (ec ? std::filesystem::path(buf) : resolved).parent_path();
}

}  // namespace norv
