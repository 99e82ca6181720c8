// Windows: the terminal commands are linked into the executable itself (the
// Windows build has no module of its own for them); the entry runs them
// directly (light/terminal_module.hpp).

#include <cstdlib>

#include "app/terminal.hpp"
#include "base/log.hpp"
#include "light/terminal_module.hpp"

namespace norv {

int run_terminal(const std::string& word, const std::vector<std::string>& args) {
  int status = terminal_main(word, args);
  // Background threads are detached: end before static objects go away.
  log::flush();
  std::_Exit(status);
}

}  // namespace norv
