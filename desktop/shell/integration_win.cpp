// Windows: --register and --unregister write and remove the Explorer menu
// entry and the Send To shortcut of the running executable.
#include <windows.h>

#include "light/integration.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "shell/shell_windows.hpp"

namespace norv {

namespace {

// The full path of the running executable (not resolved further: the
// entry starts the file that the user ran).
std::string running_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::to_utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

shell_windows::Services services() {
  shell_windows::Services s;
  s.registry = platform::current_user_registry();
  s.processes = platform::system_process_runner();
  s.launch = shell_windows::launch_command(running_executable());
  s.appdata = environment_variable("APPDATA");
  s.powershell = platform::system_powershell();
  s.notify_shell = platform::notify_shell_change;
  return s;
}

}  // namespace

std::optional<ShellIntegration> shell_module() {
  return ShellIntegration{[] { shell_windows::register_menu(services()); },
                          [] { shell_windows::unregister_menu(services()); }};
}

}  // namespace norv
