#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/private_file.hpp"

namespace norv::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// fsync on macOS only hands the bytes to the drive, whose cache a power cut
// empties; F_FULLFSYNC waits until they are on the medium. A file system
// without it falls back to fsync.
int sync_to_disk(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// All of `bytes` to `fd`, whatever the kernel takes per call.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  write_private_file(path, [bytes](const Put& put) { put(bytes); });
}

void write_private_file(const std::filesystem::path& path, const Pieces& produce) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("cannot open", path);
  produce([&](std::string_view bytes) { write_all(fd.get(), bytes, path); });
  // Callers rename this file over the old one; the bytes reach the disk first,
  // so a power cut leaves the old file or the new one, never an empty one.
  if (sync_to_disk(fd.get()) != 0) fail("cannot write", path);
  if (::close(fd.release()) != 0) fail("cannot write", path);
}

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", folder);
  if (sync_to_disk(fd.get()) != 0) fail("cannot sync", folder);
}

void append_private_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", path);
  write_all(fd.get(), bytes, path);
  // On the disk before the caller counts the step as kept.
  if (durable && sync_to_disk(fd.get()) != 0) fail("cannot write", path);
  if (::close(fd.release()) != 0) fail("cannot write", path);
}

}  // namespace norv::platform
