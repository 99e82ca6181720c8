// Linux: --register and --unregister write and remove "Norvane ile gönder"
// in the file managers of the current user, for the running executable.
#include "base/settings.hpp"
#include "light/integration.hpp"
#include "platform/system.hpp"
#include "shell/shell_linux.hpp"

namespace norv {

namespace {

shell_linux::Places user_places() {
  return shell_linux::places(settings::current().home, environment_variable("XDG_DATA_HOME"),
                             environment_variable("XDG_CONFIG_HOME"));
}

std::string executable_text() {
  auto text = executable_path().u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<ShellIntegration> shell_module() {
  return ShellIntegration{[] { shell_linux::register_menu(user_places(), executable_text()); },
                          [] { shell_linux::unregister_menu(user_places()); }};
}

}  // namespace norv
