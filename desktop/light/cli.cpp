#include "light/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace norv {

Command parse(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"open", {}};
  const std::string& first = argv.front();
  if (first == "--register") return {"register", {}};
  if (first == "--unregister") return {"unregister", {}};
  if (first == "--send") return {"open", {argv.begin() + 1, argv.end()}};
  return {"open", argv};
}

void ensure_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

}  // namespace norv
