/*
 * Starts programs with posix_spawnp and either collects their output or lets them run on. run()
 * gives the child a pipe as output and error, drops its own write end, reads until the pipe ends
 * and only then asks for the exit status. start_detached() puts the child in a session of its own
 * on the null device and leaves the waiting to a thread. Both set up the redirections on a Spawn
 * before calling its start().
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>  // a library on macOS reaches the environment only through this
#else
extern char** environ;
#endif

namespace norv::platform {

namespace {

char** environment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// A pipe whose ends no other started program inherits.
void make_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#endif
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    // The member turns to -1 as its old value is closed, so a second reset, or the destructor
    // after one, does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
class Spawn {
 public:
  Spawn() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  void null_device(int fd, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); }
  void dup_to(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  // Starts argv with nothing open beyond descriptors 0 to 2; throws when it cannot.
  pid_t start(const std::vector<std::string>& argv, short flags) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    // File actions run in the order they were added, so this close comes after the dup2 calls
    // queued by run(); placed first, it would take away the pipe end they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    // A program started here takes every signal, whatever this process blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The spawned program finds the end of its arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environment());
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int wait_status(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait with EINTR while the child still runs,
  // so that case waits again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv) override {
    int fds[2];
    make_pipe(fds);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    pid_t pid;
    {
      Spawn spawn;
      spawn.null_device(0, O_RDONLY);
      spawn.dup_to(write_end.get(), 1);
      spawn.dup_to(write_end.get(), 2);
      pid = spawn.start(argv, 0);
    }
    // read() reports the end only when no write end is open any more; with this copy left open the
    // loop below would hang after the child has ended.
    write_end.reset();
    ProcessResult result;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // Waiting comes after reading: a child that has filled the pipe blocks until someone reads,
    // and would never end if it were waited for first.
    result.status = wait_status(pid);
    return result;
  }

  void start_detached(const std::vector<std::string>& argv) override {
    Spawn spawn;
    spawn.null_device(0, O_RDONLY);
    spawn.null_device(1, O_WRONLY);
    spawn.null_device(2, O_WRONLY);
    pid_t pid = spawn.start(argv, POSIX_SPAWN_SETSID);
    // Reaped when it ends, should this process still run then. The reaper
    // only waits and cannot throw, so it needs no name or failure record.
    std::thread([pid] { wait_status(pid); }).detach();
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<PosixProcessRunner>(); }

int current_process_id() { return static_cast<int>(::getpid()); }

void end_process_now(int status) { std::_Exit(status); }

// access() judges by the real user and group ids, not the effective ones.
bool may_write(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

std::filesystem::path make_private_dir(const std::filesystem::path& folder, const std::string& prefix) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so after success `pattern` is the name of the
  // new folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  return make_private_dir(std::filesystem::temp_directory_path(), prefix);
}

}  // namespace norv::platform
