#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/private_file.hpp"

namespace norv::platform {

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fail = [&](const char* what) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
  };
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) fail("cannot open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
    if (n < 0) {
      _close(fd);
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (_commit(fd) != 0) {  // on the disk before a caller renames it into place
    _close(fd);
    fail("cannot write");
  }
  if (_close(fd) != 0) fail("cannot write");
}

void sync_folder(const std::filesystem::path&) {}

void append_private_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  auto fail = [&](const char* what) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
  };
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) fail("cannot open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
    if (n < 0) {
      _close(fd);
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (durable && _commit(fd) != 0) {
    _close(fd);
    fail("cannot write");
  }
  if (_close(fd) != 0) fail("cannot write");
}

}  // namespace norv::platform
