// Holding a request on its thread (the delay, delay_reply and stall faults)
// without outliving the client or the service.
#include "service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

namespace devsvc {

namespace {

constexpr auto SLICE = std::chrono::milliseconds(25);  // how soon a hold sees the service stop

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// Port and numeric address of a socket name.
std::pair<int, std::string> name_of(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {ntohs(in.sin_port), text};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
    return {ntohs(in.sin6_port), text};
  }
  return {-1, ""};
}

// Counts a hold in the service's total and in its rule's `holding` while it lasts.
class HoldCount {
 public:
  HoldCount(Context& ctx, int rule) : ctx_(ctx), rule_(rule) {
    ++ctx_.holding;
    ctx_.faults.holding(rule_, 1);
  }
  ~HoldCount() {
    ctx_.faults.holding(rule_, -1);
    --ctx_.holding;
  }
  HoldCount(const HoldCount&) = delete;
  HoldCount& operator=(const HoldCount&) = delete;

 private:
  Context& ctx_;
  int rule_;
};

}  // namespace

int request_socket(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  // httplib does not hand the plain socket to handlers: find the open socket whose
  // two ends are the request's. The request's own socket stays open while its
  // handler runs, so the match cannot be a reused descriptor.
  DirHandle dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return -1;
  const int own = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    auto [local_port, local_addr] = name_of(local);
    auto [peer_port, peer_addr] = name_of(peer);
    if (local_port == req.local_port && peer_port == req.remote_port && peer_addr == req.remote_addr &&
        local_addr == req.local_addr)
      return static_cast<int>(fd);
  }
  return -1;
}

Hold hold_request(Context& ctx, const httplib::Request& req, const FaultRule& rule) {
  HoldCount counted(ctx, rule.id);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(rule.delay_ms);
  int fd = request_socket(req);
  Hold hold;
  while (!ctx.stopping) {
    auto slice = SLICE;
    if (rule.until_released) {
      if (ctx.faults.let_go(rule)) break;
    } else {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      slice = std::min(left, SLICE);
    }
    if (fd < 0) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    // POLLRDHUP: the client shut down its sending side (closed). Unread request
    // bytes do not count, so a half-read body does not end the hold.
    pollfd p{fd, POLLRDHUP, 0};
    int ready = poll(&p, 1, static_cast<int>(slice.count()));
    if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      hold.client_left = true;
      break;
    }
    if (ready > 0 && (p.revents & POLLNVAL)) fd = -1;
  }
  hold.held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return hold;
}

SmallReceiveBuffer::SmallReceiveBuffer(const httplib::Request& req) : fd_(request_socket(req)) {
  socklen_t len = sizeof old_;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &old_, &len) != 0) {
    fd_ = -1;
    return;
  }
  // The system doubles it. Far smaller buffers make a loopback connection crawl once
  // reading resumes: the window then rarely opens by a whole segment (64 KiB there).
  int small = 256 * 1024;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

SmallReceiveBuffer::~SmallReceiveBuffer() {
  if (fd_ < 0) return;
  int size = old_ / 2;  // getsockopt gave the doubled size
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void note_hold(httplib::Response& res, const Hold& hold) {
  res.set_header("X-Devservice-Held", std::to_string(hold.held.count()) + (hold.client_left ? " left" : ""));
}

}  // namespace devsvc
