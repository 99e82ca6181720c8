/*
 * Loads the menu module on demand and passes the word to its C entry, whose result becomes the
 * status; 1 when loading fails.
 */
#include "light/integration.hpp"
#include "light/module.hpp"

namespace norv {

int run_shell_command(const std::string& word) {
#if defined(__APPLE__)
  constexpr const char* MODULE_NAME = "libnorvane_shell.dylib";
#else
  constexpr const char* MODULE_NAME = "libnorvane_shell.so";
#endif
  using Entry = int (*)(const char* word);
  auto entry = reinterpret_cast<Entry>(module_function(MODULE_NAME, "norv_run_shell_command", "Menü modülü"));
  return entry ? entry(word.c_str()) : 1;
}

}  // namespace norv
