/*
 * Points closed output descriptors at /dev/null and copies the arguments without the program name.
 */
#include <fcntl.h>
#include <unistd.h>

#include "light/cli.hpp"

namespace norv {

void ensure_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null = open("/dev/null", O_WRONLY);
      // open takes the lowest free number, which may be fd itself; closing it then would undo the
      // repair.
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

void attach_parent_console() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace norv
