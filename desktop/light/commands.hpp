#pragma once

// The terminal commands (norvane send, history, login, logout, token): their
// words, their arguments, their help and their exit statuses. They need no
// library beyond the C++ runtime, as the rest of the hand-off path.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norv {

inline const std::vector<std::string> TERMINAL_COMMANDS = {"send", "history", "login", "logout", "token"};
[[nodiscard]] bool is_terminal_command(const std::string& word);

// Exit statuses of the terminal commands; the README lists them.
namespace exit_status {
inline constexpr int OK = 0;
inline constexpr int FAILED = 1;           // any failure not listed below (data folder, server address, ...)
inline constexpr int USAGE = 2;            // bad arguments
inline constexpr int NOT_SIGNED_IN = 3;    // no sign-in, or the service ended it
inline constexpr int FILE_UNREADABLE = 4;  // a file is missing, cannot be read or changed while sent
inline constexpr int REFUSED = 5;          // the service or storage refused
inline constexpr int NETWORK = 6;          // the service or storage could not be reached
inline constexpr int INTERRUPTED = 130;    // Ctrl-C, SIGTERM, the console closing
}  // namespace exit_status

// A terminal command's arguments. Options may come anywhere among the files,
// as "--days 7" or "--days=7"; after "--" every argument is a file.
struct TerminalArgs {
  std::string word;
  bool help = false;                      // --help, -h: the command's help, nothing else
  std::vector<std::string> files;         // send
  std::optional<int> days;                // send --days
  std::vector<std::string> to;            // send --to, in order
  std::optional<std::string> workspace;   // send --workspace
  bool json = false;                      // send, history
  bool quiet = false;                     // send --quiet, -q
  bool show = false;                      // token --show
};

// Bad arguments; what() is the user's message (Turkish), without the hint
// to --help, which the caller adds.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError. `word` is one of TERMINAL_COMMANDS. --days must be a
// whole number here; whether it is an offered lifetime is the send's check.
[[nodiscard]] TerminalArgs parse_terminal(const std::string& word, const std::vector<std::string>& args);

// "norvane --help", and "norvane WORD --help" with the offered lifetimes.
[[nodiscard]] std::string program_help();
[[nodiscard]] std::string command_help(const std::string& word, const std::vector<int>& lifetimes);
// The line after a usage error: where the help is.
[[nodiscard]] std::string usage_hint(const std::string& word);
// "7, 14, 30, 60 veya 90"
[[nodiscard]] std::string lifetimes_text(const std::vector<int>& lifetimes);

}  // namespace norv
