/*
 * Writes new files and appends to existing ones through the C runtime's descriptor calls, turning
 * a failed call into a filesystem_error that carries errno. Both writers keep one order: open,
 * write_all, _commit to push the data to the disk (optional when appending), then a checked
 * _close. An Fd holds the descriptor meanwhile, so a throw before that last step still closes it.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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
    if (fd_ >= 0) _close(fd_);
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

// All of `bytes` to `fd`, whatever the system takes per call.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // _write may take less than it was offered, so the next round starts at `done`: of 10 bytes
    // with 4 taken, 6 follow from offset 4.
    int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
    if (n < 0) fail("cannot write", path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  write_private_file(path, [bytes](const Put& put) { put(bytes); });
}

void write_private_file(const std::filesystem::path& path, const Pieces& produce) {
  Fd fd(_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
  if (fd.get() < 0) fail("cannot open", path);
  produce([&](std::string_view bytes) { write_all(fd.get(), bytes, path); });
  // On the disk before a caller renames it into place.
  if (_commit(fd.get()) != 0) fail("cannot write", path);
  // release() leaves -1 in the Fd, so its destructor cannot close the number again, and a failed
  // close is reported here.
  if (_close(fd.release()) != 0) fail("cannot write", path);
}

void sync_folder(const std::filesystem::path&) {}

void append_private_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  // Without _O_CREAT a missing file is an error, not a new file.
  Fd fd(_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY));
  if (fd.get() < 0) fail("cannot open", path);
  write_all(fd.get(), bytes, path);
  if (durable && _commit(fd.get()) != 0) fail("cannot write", path);
  if (_close(fd.release()) != 0) fail("cannot write", path);
}

}  // namespace norv::platform
