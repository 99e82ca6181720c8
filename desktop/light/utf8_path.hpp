#pragma once

// Paths are UTF-8 text in the program. std::filesystem reads and gives a
// plain std::string in the system's ANSI code page on Windows, so every
// crossing between the two goes through these.

#include <filesystem>
#include <string>
#include <string_view>

namespace norv {

[[nodiscard]] inline std::filesystem::path path_of_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

[[nodiscard]] inline std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace norv
