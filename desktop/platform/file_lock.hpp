#pragma once

// An exclusive lock on a lock file that lasts as long as the object (and no
// longer than the process): flock on POSIX, LockFileEx on Windows. Two opens
// of the same lock file conflict even within one process.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace norv::platform {

class FileLock {
 public:
  // The lock, or absent when another holder has it (or the lock file cannot
  // be made); never waits.
  [[nodiscard]] static std::unique_ptr<FileLock> try_take(const std::filesystem::path& path);
  // The lock once the holder before lets it go (a holder that ends lets it
  // go too); absent when the lock file cannot be made. For locks that are
  // held only for the change of one small file.
  [[nodiscard]] static std::unique_ptr<FileLock> take(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace norv::platform
