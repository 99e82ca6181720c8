#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock.hpp"

namespace norv::platform {

std::unique_ptr<FileLock> FileLock::try_take(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

// Closing the descriptor lets the lock go.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace norv::platform
