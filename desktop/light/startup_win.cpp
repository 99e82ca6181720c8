// A program started from Explorer has no console: its standard streams lead
// nowhere, and the C runtime's writes to them fail. They go to NUL instead.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>

#include "light/cli.hpp"
#include "platform/wide.hpp"

namespace norv {

namespace {

struct Stream {
  FILE* file;
  int fd;
};

bool leads_nowhere(Stream s) { return _get_osfhandle(s.fd) == -1 || _fileno(s.file) < 0; }

}  // namespace

void ensure_std_streams() {
  for (Stream s : {Stream{stdout, 1}, Stream{stderr, 2}}) {
    if (leads_nowhere(s)) {
      FILE* reopened = nullptr;
      _wfreopen_s(&reopened, L"NUL", L"w", s.file);
    }
  }
}

void attach_parent_console() {
  const Stream streams[] = {{stdout, 1}, {stderr, 2}};
  bool needed = false;
  for (Stream s : streams) needed = needed || leads_nowhere(s);
  // Only for a printing command: a process attached to a console ends when
  // that console is closed, which must never end a window mid-send.
  if (!needed || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  for (Stream s : streams) {
    if (leads_nowhere(s)) {
      FILE* reopened = nullptr;
      _wfreopen_s(&reopened, L"CONOUT$", L"w", s.file);
    }
  }
}

// The C runtime's argv is in the ANSI code page, which loses every name
// outside it: the arguments are read from the UTF-16 command line.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(windows_argument(win::to_utf8(wide[i])));
  LocalFree(wide);
  return out;
}

}  // namespace norv
