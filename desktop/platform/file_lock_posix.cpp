#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock.hpp"

namespace norv::platform {

namespace {

// A descriptor of the lock file holding the lock, or -1.
int locked(const std::filesystem::path& path, int operation) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::try_take(const std::filesystem::path& path) {
  int fd = locked(path, LOCK_EX | LOCK_NB);
  return fd < 0 ? nullptr : std::unique_ptr<FileLock>(new FileLock(fd));
}

std::unique_ptr<FileLock> FileLock::take(const std::filesystem::path& path) {
  int fd = locked(path, LOCK_EX);
  return fd < 0 ? nullptr : std::unique_ptr<FileLock>(new FileLock(fd));
}

// Closing the descriptor lets the lock go.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace norv::platform
