#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace norv::test {

// Polls `predicate` until it holds or `limit` passes; true when it held.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// `inner` inside `levels` arrays: "[[…inner…]]". A reply this deep is small
// but would exhaust the stack of any code that recurses once per level.
[[nodiscard]] inline std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}
inline constexpr std::size_t HOSTILE_DEPTH = 100000;

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative`, UTF-8 text (parents created), and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace norv::test
