/*
 * Turns one menu command into an exit status: a missing module or a thrown std::exception becomes
 * a line on the given stream and 1.
 */
#include "light/integration.hpp"

#include <exception>
#include <ostream>

#include "light/cli.hpp"

namespace norv {

int run_integration_command(const std::string& word, const std::optional<ShellIntegration>& module, std::ostream& err) {
  if (!module) {
    err << NO_SHELL_INTEGRATION << '\n';
    return 1;
  }
  try {
    if (word == "register") {
      module->register_menu();
    } else {
      module->unregister_menu();
    }
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace norv
