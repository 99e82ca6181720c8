#include <windows.h>

#include "platform/file_lock.hpp"
#include "platform/wide.hpp"

namespace norv::platform {

namespace {

// A handle of the lock file holding the lock, or INVALID_HANDLE_VALUE. Its
// handle is synchronous: without LOCKFILE_FAIL_IMMEDIATELY the call waits.
HANDLE locked(const std::filesystem::path& path, DWORD flags) {
  HANDLE h = CreateFileW(win::native_path(win::to_utf8(path.wstring())).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::try_take(const std::filesystem::path& path) {
  HANDLE h = locked(path, LOCKFILE_FAIL_IMMEDIATELY);
  return h == INVALID_HANDLE_VALUE ? nullptr : std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

std::unique_ptr<FileLock> FileLock::take(const std::filesystem::path& path) {
  HANDLE h = locked(path, 0);
  return h == INVALID_HANDLE_VALUE ? nullptr : std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

// Closing the handle lets the lock go.
FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace norv::platform
