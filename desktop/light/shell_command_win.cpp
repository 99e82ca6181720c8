#include <iostream>

#include "light/integration.hpp"

namespace norv {

// The Windows program links its Explorer menu module (shell/integration_win.cpp).
int run_shell_command(const std::string& word) { return run_integration_command(word, shell_module(), std::cerr); }

}  // namespace norv
