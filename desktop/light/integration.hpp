#pragma once

// The desktop integration commands --register and --unregister: the
// Explorer menu and Send To shortcut on Windows, the Finder Quick Action on
// macOS, the file managers' menus on Linux.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace norv {

// The integration module of a system: both operations raise on failure.
struct ShellIntegration {
  std::function<void()> register_menu;
  std::function<void()> unregister_menu;
};

// The running system's module, or absent (shell/integration_linux.cpp,
// shell/integration_mac.cpp, shell/integration_win.cpp).
[[nodiscard]] std::optional<ShellIntegration> shell_module();

// Runs "register" or "unregister" with `module`: 0 when it succeeded; 1 with
// NO_SHELL_INTEGRATION on `err` when there is no module, or with the
// failure's text when the operation failed. Opens no window and writes no log.
int run_integration_command(const std::string& word, const std::optional<ShellIntegration>& module, std::ostream& err);

// The program's "register" or "unregister": run_integration_command with the
// running system's module and standard error. On Linux and macOS it runs in
// the shell module beside the executable ("libnorvane_shell"), loaded for it
// alone, so that no other launch loads the libraries of the menus; on
// Windows it is linked in. 1 when the module cannot be loaded.
int run_shell_command(const std::string& word);

}  // namespace norv
