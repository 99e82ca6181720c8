#include "light/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace norv {

Command parse(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"open", {}};
  const std::string& first = argv.front();
  if (first == "--register") return {"register", {}};
  if (first == "--unregister") return {"unregister", {}};
  if (first == "--send") return {"open", {argv.begin() + 1, argv.end()}};
  return {"open", argv};
}

namespace {

// Paths are UTF-8 text in the program; std::filesystem would read a plain
// string in the system's code page on Windows.
std::filesystem::path from_utf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

std::string to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

std::vector<std::string> absolute_paths(const std::vector<std::string>& paths, const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& given : paths) {
    std::filesystem::path path = from_utf8(given);
    if (given.empty() || (path.is_relative() && cwd.empty())) {
      out.push_back(given);
      continue;
    }
    // operator/ keeps an absolute path as it is.
    out.push_back(to_utf8((cwd / path).lexically_normal()));
  }
  return out;
}

void ensure_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

}  // namespace norv
