// The development service as a child process of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "devservice.hpp"
#include "test_support.hpp"

namespace norv::test {

namespace {

// Reads lines from `fd` until `count` lines arrived or the limit passed.
std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string current;
  auto until = std::chrono::steady_clock::now() + limit;
  while (lines.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Each poll gets only the time still left, so the limit covers the whole call.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    // poll reported data or a hangup, so this read does not wait. Reading single bytes stops
    // exactly at the last wanted newline; at end of file the caller gets fewer lines, and an
    // unfinished line is dropped.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return lines;
}

}  // namespace

DevService::DevService(DevServiceOptions options) : data_dir_(data_.path()) {
  const char* bin = std::getenv("NORV_DEVSERVICE_BIN");  // e.g. a sanitizer build of the service
  std::vector<std::string> args = {bin && *bin ? bin : NORV_DEVSERVICE_BIN, "--port", "0", "--data", (data_.path() / "data").string(),
                                   "--part-size", std::to_string(options.part_size)};
  if (!options.releases.empty()) args.insert(args.end(), {"--releases", options.releases.string()});
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert.string(), "--tls-key", options.tls_key.string()});
  }
  if (options.sign_ttl_seconds > 0) args.insert(args.end(), {"--sign-ttl", std::to_string(options.sign_ttl_seconds)});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // The pointers borrow from args, which must not change from here on. They are built before the
  // fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string err_path = (data_.path() / "service.err").string();

  int fds[2];
  // Both ends close at exec, but the copy that dup2 puts on standard output lacks the flag and
  // stays open in the service.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  // With this copy left open, a child that exits early would cause no end of file, and the read
  // would last the full 20 seconds.
  close(fds[1]);
  auto lines = read_lines(fds[0], 2, std::chrono::seconds(20));
  close(fds[0]);
  // The child exited early or the limit passed. A throwing constructor gets no destructor call, so
  // the child is killed and reaped here.
  if (lines.size() < 2) {
    std::string why = read_file(err_path);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("development service did not start: " + why);
  }
  url_ = lines[0];
  control_url_ = lines[1];
}

DevService::~DevService() {
  std::string report = stop();
  if (!report.empty()) ADD_FAILURE() << "the development service reported:\n" << report;
}

std::string DevService::stop() {
  // After the first stop pid_ is -1, so the destructor does not report the same text again.
  if (pid_ <= 0) return {};
  kill(pid_, SIGTERM);
  // Waiting for the exit first means the error file also holds what the service wrote while
  // ending.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  auto text = read_file(data_.path() / "service.err");
  if (text.find("ThreadSanitizer") != std::string::npos || text.find("AddressSanitizer") != std::string::npos ||
      text.find("runtime error:") != std::string::npos) {
    return text;
  }
  return {};
}

std::filesystem::path DevService::local_path(const std::string& service_path) { return service_path; }

}  // namespace norv::test
