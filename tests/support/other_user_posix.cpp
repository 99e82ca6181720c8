/*
 * Forks a child, drops it to another user, runs the test's code there and brings the result back
 * as an exit status. Since that status is the only channel, results are squeezed into small
 * numbers, with 255 kept for a failed switch.
 */
#include "other_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norv::test {

bool can_switch_user() { return geteuid() == 0; }

int start_as_other_user(const std::function<int()>& body) {
  pid_t child = fork();
  if (child != 0) return child;
  // The group goes first: once the user id is dropped, the process may no longer change its group.
  if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) _exit(255);
  // Keeping seven bits holds the result within 0 to 127, so it cannot be mistaken for 255; 200
  // would arrive as 72.
  _exit(body() & 0x7f);
}

int wait_for_child(int child) {
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

int run_as_other_user(const std::function<int()>& body) { return wait_for_child(start_as_other_user(body)); }

int connect_loopback_raw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int exchange_as_other_user(int port, const std::string& request) {
  int status = run_as_other_user([&] {
    int fd = connect_loopback_raw(port);
    if (fd < 0) return 100;
    timeval guard{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    int received = 0;
    char reply[256];
    for (;;) {
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n <= 0) break;  // closed, reset or the guard passed
      received += static_cast<int>(n);
      if (received > 90) break;
    }
    close(fd);
    // Capped at 90 to stay clear of 100, which marks a failed connection: a 256-byte reply counts
    // as 90, a 40-byte one as 40.
    return received > 90 ? 90 : received;
  });
  return status == 100 ? -1 : status;
}

}  // namespace norv::test
