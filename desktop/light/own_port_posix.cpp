// POSIX systems: the note of this user's own hand-off port, in the data folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "light/own_port.hpp"

namespace norv::own_port {

namespace fs = std::filesystem;

fs::path data_folder() {
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
#if defined(__APPLE__)
  return home / "Library" / "Application Support" / "Norvane";
#else
  return home / ".norv-desktop";
#endif
}

std::optional<std::string> read_text(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[32];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool create_with(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Written under a name of this process's own, then linked to its place:
  // the link fails when the file exists, and never shows it half-written.
  fs::path temp = file;
  temp += "." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = close(fd) == 0 && written;
  bool made = written && link(temp.c_str(), file.c_str()) == 0;
  unlink(temp.c_str());
  return made;
}

void remove(const fs::path& file) { unlink(file.c_str()); }

}  // namespace norv::own_port
