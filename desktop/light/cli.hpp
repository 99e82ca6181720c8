#pragma once

// Start-up pieces that the hand-off path needs. This folder links only the
// C++ runtime: no logging, network or window library may be used here.

#include <filesystem>
#include <string>
#include <vector>

namespace norv {

struct Command {
  // "open", "register", "unregister", "help", "version", or one of
  // TERMINAL_COMMANDS (light/commands.hpp).
  std::string word;
  std::vector<std::string> paths;  // only for "open"
  std::vector<std::string> args;   // a terminal command's arguments after its word
};

// The first argument alone decides: "--register", "--unregister", "--help",
// "--version", "--send" (the paths after it), or a command word exactly as
// it is written; anything else is a path ("./send" is the file "send").
[[nodiscard]] Command parse(const std::vector<std::string>& argv);

// The paths made absolute against `cwd` (the launch's working folder), so
// that another process reads them the same way. Lexical only: "." and ".."
// and doubled separators are folded, links are not followed, and nothing is
// looked up on disk. An absolute path is only folded; an empty path stays
// empty (it names nothing), and so does a relative one when `cwd` is empty.
[[nodiscard]] std::vector<std::string> absolute_paths(const std::vector<std::string>& paths,
                                                      const std::filesystem::path& cwd);

// One argument as CommandLineToArgvW gave it, repaired where Windows' own
// quoting breaks it: a drive root in quotes ("D:\") arrives as `D:"`, the
// backslash taken as escaping the closing quote, and is given back as "D:\".
// Every other argument is returned unchanged.
[[nodiscard]] std::string windows_argument(std::string argument);

// Opens a missing standard output or standard error on the null device.
void ensure_std_streams();

// Windows: the program is windowed, so it has no console of its own; a
// command that prints (--register, --unregister, --help, --version and the
// terminal commands) writes to the console of the program that started it,
// when there is one, through the streams that lead nowhere, and takes its
// Ctrl+C. Streams the parent redirected are kept. Elsewhere nothing.
void attach_parent_console();

// The process's arguments without the program name, in UTF-8 (on Windows
// read from the UTF-16 command line, not from `argv`).
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

inline constexpr const char* NO_SHELL_INTEGRATION = "Bu işletim sisteminde menü entegrasyonu yok.";

}  // namespace norv
