// The shell module's entry (libnorvane_shell on Linux and macOS), loaded by
// main only for --register and --unregister (light/integration.hpp).

#include <iostream>

#include "light/integration.hpp"

extern "C" __attribute__((visibility("default"))) int norv_run_shell_command(const char* word) {
  return norv::run_integration_command(word, norv::shell_module(), std::cerr);
}
