#include "light/instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

namespace norv {

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

timeval to_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "never"
  return tv;
}

// Connects with a time-out; then every send and read waits at most `timeout`.
bool connect_with_timeout(int fd, int port, double timeout) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(std::ceil(timeout * 1000)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
  }
  if (fcntl(fd, F_SETFL, flags) < 0) return false;
  timeval tv = to_timeval(timeout);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<int> become_primary(int port) {
  Socket fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (!set_exclusive_address_use(fd.get())) return std::nullopt;
  sockaddr_in addr = loopback(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return std::nullopt;
  if (listen(fd.get(), INSTANCE_BACKLOG) < 0) return std::nullopt;
  return fd.release();
}

std::string hand_off_message(const std::vector<std::string>& paths) {
  nlohmann::json message = {{"v", 1}, {"paths", paths}};
  // ensure_ascii: every non-ASCII and control character becomes an escape,
  // so the line holds no line break. Invalid UTF-8 throws.
  return message.dump(-1, ' ', true) + "\n";
}

bool send_to_primary(const std::vector<std::string>& paths, const HandOffOptions& options) {
  std::string message;
  try {
    message = hand_off_message(paths);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.retry_wait));
    Socket fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    if (!connect_with_timeout(fd.get(), options.port, options.timeout)) continue;
    if (!send_all(fd.get(), message)) continue;
    char reply[8];
    ssize_t n;
    do {
      n = recv(fd.get(), reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) continue;  // timed out or reset: try again
    return n == 2 && reply[0] == 'o' && reply[1] == 'k';
  }
  return false;
}

}  // namespace norv
