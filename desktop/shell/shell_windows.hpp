#pragma once

// The Explorer menu entry and the Send To shortcut, for the current user
// (HKEY_CURRENT_USER; no administrator rights). Works on any system against
// the registry, process and notice services it is given; the real ones are
// bound in platform/integration_win.cpp.
//
// register:   for each base, in order: the verb key's MUIVerb, Icon and
//             MultiSelectModel, then its "command" subkey's default value;
//             then the shortcut through PowerShell; then the shell notice.
// unregister: for each base: the "command" subkey, then the verb key (a
//             missing one skipped); then the shortcut file (a missing one
//             skipped); then the shell notice.
// A failure ends either operation where it happens. Only a failed shortcut
// step of register is taken back: the keys it wrote are removed again.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/registry.hpp"

namespace norv::shell_windows {

inline constexpr const char* VERB = "Norvane";
inline constexpr const char* LABEL = "Norvane ile gönder";
inline constexpr std::array<const char*, 2> BASES = {"Software\\Classes\\*\\shell",
                                                      "Software\\Classes\\Directory\\shell"};

// The program the entry starts and the words before "--send". This program
// is its own executable in the installed build and in a development run
// alike, so the extra arguments are empty in both.
struct LaunchCommand {
  std::string executable;  // full path, UTF-8
  std::string arguments;
};

[[nodiscard]] LaunchCommand launch_command(const std::string& executable);

// "\"{exe}\" {args} --send \"%1\"", empty parts left out.
[[nodiscard]] std::string command_line(const std::string& executable, const std::string& arguments);

// A PowerShell literal: single quotes around the text, each inner quote that
// PowerShell takes for a single quote (U+0027, U+2018..U+201B) doubled.
[[nodiscard]] std::string ps_quote(const std::string& text);

// APPDATA\Microsoft\Windows\SendTo\Norvane.lnk; absent without APPDATA.
[[nodiscard]] std::optional<std::filesystem::path> sendto_shortcut(const std::optional<std::string>& appdata);

// The one-line script that writes the shortcut with WScript.Shell.
[[nodiscard]] std::string shortcut_script(const std::filesystem::path& shortcut, const LaunchCommand& launch);

struct Services {
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::ProcessRunner> processes;
  LaunchCommand launch;
  std::optional<std::string> appdata;  // the environment variable APPDATA
  std::string powershell;              // the program run for the shortcut
  std::function<void()> notify_shell;
};

void register_menu(const Services& services);
void unregister_menu(const Services& services);

}  // namespace norv::shell_windows
