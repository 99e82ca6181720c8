// The terminal module's entry, loaded by main only when a terminal command
// runs (light/terminal_module.hpp). It holds the engine but no window
// toolkit, so that the commands run on a machine without a desktop.

#include <cstdlib>
#include <string>
#include <vector>

#include "app/terminal.hpp"
#include "base/log.hpp"

extern "C" __attribute__((visibility("default"))) int norv_run_terminal(const char* word, const char* const* args,
                                                                        int count) {
  std::vector<std::string> list(args, args + count);
  int status = norv::terminal_main(word, list);
  // Background threads are detached: end before static objects go away.
  norv::log::flush();
  std::_Exit(status);
}
