#pragma once

// The terminal commands as the entry reaches them: loaded from the terminal
// module beside the executable (it holds the engine, but no window toolkit,
// so that it runs on a machine without a desktop) only when a command runs.

#include <string>
#include <vector>

namespace norv {

// Runs the terminal command `word` with its arguments; the process status.
int run_terminal(const std::string& word, const std::vector<std::string>& args);

}  // namespace norv
