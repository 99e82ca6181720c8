#pragma once

// A program a Windows test starts, and the top-level windows it shows.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace norv::test {

// The handles of a started process; a process still running at the end of
// the test is ended.
struct Process {
  PROCESS_INFORMATION info{};
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (info.hProcess) {
      if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 99);
      CloseHandle(info.hProcess);
    }
    if (info.hThread) CloseHandle(info.hThread);
  }
  // Its exit status, or absent when it still runs after `milliseconds`.
  [[nodiscard]] std::optional<DWORD> wait(DWORD milliseconds) const {
    if (WaitForSingleObject(info.hProcess, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    return status;
  }
};

// The top-level windows of process `pid` whose class is `class_name`.
inline std::vector<HWND> windows_of(DWORD pid, const wchar_t* class_name) {
  struct Search {
    DWORD pid;
    const wchar_t* class_name;
    std::vector<HWND> found;
  } search{pid, class_name, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner == s->pid && std::wstring(name) == s->class_name) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace norv::test
