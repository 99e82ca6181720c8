// macOS: --register and --unregister write and remove the Finder Quick
// Action of the running executable.
#include "light/integration.hpp"
#include "platform/system.hpp"
#include "base/settings.hpp"
#include "shell/shell_macos.hpp"

namespace norv {

namespace {

shell_macos::Services services() {
  shell_macos::Services s;
  s.home = settings::current().home;
  s.launch = shell_macos::launch_command(executable_path().string());
  s.processes = platform::system_process_runner();
  return s;
}

}  // namespace

std::optional<ShellIntegration> shell_module() {
  return ShellIntegration{[] { shell_macos::register_menu(services()); },
                          [] { shell_macos::unregister_menu(services()); }};
}

}  // namespace norv
