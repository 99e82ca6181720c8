/*
 * Starts programs with CreateProcessW, both to capture their output and to leave them running
 * detached. run() makes a pipe and a null input, limits inheritance to those two handles, starts
 * the child, closes its own write end, drains the pipe and then waits for the exit code.
 * start_detached() inherits nothing and lets go of the child's handles at once. Both build the
 * command line with windows_command_line and pass the program separately only when argv[0] names a
 * path.
 */
#include <windows.h>

#include <io.h>

#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "platform/wide.hpp"

namespace norv::platform {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls leave null; both count as
    // holding nothing here.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Throws a failure of the Win32 API: `error` (GetLastError, read before any
// text is made), or the calling thread's last error.
[[noreturn]] void fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}
[[noreturn]] void fail(const char* what) {
  DWORD error = GetLastError();
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// A path (with a separator or a drive) is started as it is; a bare name is
// searched by CreateProcessW.
bool names_a_path(const std::string& program) { return program.find_first_of("\\/:") != std::string::npos; }

class WindowsProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv) override {
    if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "no program to start");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) fail("CreatePipe");
    // CreatePipe made both ends inheritable, but the read end belongs to this process alone.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr));
    if (null_in.get() == INVALID_HANDLE_VALUE) fail("NUL");

    // Exactly these two handles are inherited, whatever else is inheritable.
    HANDLE inherit[2] = {null_in.get(), write_end.get()};
    SIZE_T size = 0;
    // This first call is expected to fail: it only stores in `size` the room a list with one
    // attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
    // Declared after `storage`, so it is destroyed first and the list is deleted while its memory
    // still exists, also when a later step throws.
    struct AttributesGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttributesGuard() { DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    // The list keeps a pointer to `inherit` and does not copy it, so the array has to live until
    // the list is deleted.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
      fail("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW info{};
    // The size is that of the extended structure, which EXTENDED_STARTUPINFO_PRESENT tells
    // CreateProcessW to expect.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = null_in.get();
    info.StartupInfo.hStdOutput = write_end.get();
    info.StartupInfo.hStdError = write_end.get();
    info.lpAttributeList = attributes;
    std::wstring program = names_a_path(argv[0]) ? win::to_wide(argv[0]) : std::wstring();
    // CreateProcessW may write into the command line, so it gets a modifiable string of its own.
    std::wstring line = win::to_wide(windows_command_line(argv));
    PROCESS_INFORMATION started{};
    // With a null program name Windows takes the first word of the command line and searches for
    // it. Handle inheritance must be on (TRUE) for the handle list to be accepted.
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &info.StartupInfo, &started)) {
      // Read before the message is built, since allocating the text could change the thread's last
      // error.
      DWORD error = GetLastError();
      fail(error, "cannot start " + argv[0]);
    }
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    write_end.reset();  // the child holds the only writer: the pipe ends with it

    ProcessResult result;
    char buffer[4096];
    DWORD got = 0;
    // Once the child's write end is closed and the pipe is empty, ReadFile fails with a broken
    // pipe; that is the normal way out of this loop.
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      result.output.append(buffer, got);
    }
    // Only after the pipe is drained: a child blocked on a full pipe would never end.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    // Large codes turn negative in the cast: 0xC0000005 becomes -1073741819.
    result.status = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    return result;
  }

  void start_detached(const std::vector<std::string>& argv) override {
    if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "no program to start");
    STARTUPINFOW info{};
    info.cb = sizeof info;
    std::wstring program = names_a_path(argv[0]) ? win::to_wide(argv[0]) : std::wstring();
    std::wstring line = win::to_wide(windows_command_line(argv));
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &info, &started)) {
      DWORD error = GetLastError();
      fail(error, "cannot start " + argv[0]);
    }
    // Closing these handles does not end the child; it only gives up this process's references to
    // it.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<WindowsProcessRunner>(); }

int current_process_id() { return static_cast<int>(GetCurrentProcessId()); }

void end_process_now(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // Reached only if TerminateProcess returns, and keeps the promise of [[noreturn]].
  std::_Exit(status);
}

bool may_write(const std::filesystem::path& path) { return _waccess(path.c_str(), 2) == 0; }

std::filesystem::path make_private_dir(const std::filesystem::path& folder, const std::string& prefix) {
  std::random_device random;
  const auto& base = folder;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (prefix + std::to_string(random()));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    // Only a name already taken is worth another random number; a missing parent or denied access
    // would fail the same way each time, so the loop stops.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::filesystem::filesystem_error("cannot make a temporary folder", base,
                                          std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  return make_private_dir(std::filesystem::temp_directory_path(), prefix);
}

}  // namespace norv::platform
