#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norv::platform {

// What a waited-for process left behind.
struct ProcessResult {
  int status = 0;      // its exit status; -1 when it did not exit normally (a signal)
  std::string output;  // standard output and standard error, together
};

// Starts programs. argv[0] is looked up on the PATH unless it names a path.
// A program that cannot be started at all throws std::system_error.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv without a console window, with standard input on the null
  // device, waits for it and captures its standard output and error.
  virtual ProcessResult run(const std::vector<std::string>& argv) = 0;
  // Starts argv without waiting for it, so that it outlives this process:
  // on Windows detached (DETACHED_PROCESS) in a new process group, on other
  // systems as the leader of a new session. No open file or handle is
  // inherited; on systems other than Windows standard input, output and
  // error go to the null device.
  virtual void start_detached(const std::vector<std::string>& argv) = 0;
};

// The running system's runner (process_posix.cpp, process_win.cpp).
[[nodiscard]] std::shared_ptr<ProcessRunner> system_process_runner();

[[nodiscard]] int current_process_id();

// Ends this process at once with `status`, running nothing more of it (no
// destructors, no exit handlers). On Windows TerminateProcess: ExitProcess
// would still run each DLL's detach, where the thread library of a DLL that
// carries its own copy can wait for a lock held by a thread the exit has
// already ended, and the process would stay with one thread.
[[noreturn]] void end_process_now(int status);

// The Windows command line that gives back exactly `argv` when the started
// program splits it the way CommandLineToArgvW and the C runtime do.
[[nodiscard]] std::string windows_command_line(const std::vector<std::string>& argv);

// True when the current user may write `path` (which exists).
[[nodiscard]] bool may_write(const std::filesystem::path& path);

// A new folder in `folder` named `prefix` followed by random characters: on
// POSIX made by mkdtemp, so only the current user may enter it; on Windows
// with the access list `folder` passes on. Throws
// std::filesystem::filesystem_error.
[[nodiscard]] std::filesystem::path make_private_dir(const std::filesystem::path& folder, const std::string& prefix);
// make_private_dir in the system's temporary folder.
[[nodiscard]] std::filesystem::path make_private_temp_dir(const std::string& prefix);

}  // namespace norv::platform
