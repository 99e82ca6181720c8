/*
 * Turns a launch's arguments into a command word with its paths or its own arguments, and repairs
 * or completes single arguments as pure text work. No function here keeps state or depends on
 * another having run first.
 */
#include "light/cli.hpp"

#include "light/commands.hpp"
#include "light/utf8_path.hpp"

namespace norv {

Command parse(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"open", {}, {}};
  const std::string& first = argv.front();
  if (first == "--register") return {"register", {}, {}};
  if (first == "--unregister") return {"unregister", {}, {}};
  if (first == "--help") return {"help", {}, {}};
  if (first == "--version") return {"version", {}, {}};
  // With nothing after it, "--send" gives "open" without paths, the same result as a launch
  // without arguments.
  if (first == "--send") return {"open", {argv.begin() + 1, argv.end()}, {}};
  if (is_terminal_command(first)) return {first, {}, {argv.begin() + 1, argv.end()}};
  return {"open", argv, {}};
}

std::string windows_argument(std::string argument) {
  // The size test comes first, so a shorter argument is never indexed out of range.
  const bool drive_root_cut = argument.size() == 3 &&
                              ((argument[0] >= 'A' && argument[0] <= 'Z') || (argument[0] >= 'a' && argument[0] <= 'z')) &&
                              argument[1] == ':' && argument[2] == '"';
  if (drive_root_cut) argument[2] = '\\';
  return argument;
}

std::vector<std::string> absolute_paths(const std::vector<std::string>& paths, const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& given : paths) {
    std::filesystem::path path = path_of_utf8(given);
    // Joined to `cwd`, an empty text would come out as the folder itself.
    if (given.empty() || (path.is_relative() && cwd.empty())) {
      out.push_back(given);
      continue;
    }
    // operator/ keeps an absolute path as it is.
    out.push_back(utf8_of((cwd / path).lexically_normal()));
  }
  return out;
}

}  // namespace norv
