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
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace norv::platform
