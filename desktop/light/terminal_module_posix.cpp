/*
 * Loads the command module on demand and returns its entry's status, or FAILED when there is no
 * entry.
 */
#include "light/commands.hpp"
#include "light/module.hpp"
#include "light/terminal_module.hpp"

namespace norv {

int run_terminal(const std::string& word, const std::vector<std::string>& args) {
#if defined(__APPLE__)
  constexpr const char* file = "libnorvane_cli.dylib";
#else
  constexpr const char* file = "libnorvane_cli.so";
#endif
  using Entry = int (*)(const char* word, const char* const* args, int count);
  auto entry = reinterpret_cast<Entry>(module_function(file, "norv_run_terminal", "Komut modülü"));
  if (!entry) return exit_status::FAILED;
  std::vector<const char*> argv;
  // These pointers borrow from args, which outlives the call; no null pointer ends the array, so
  // its count goes along.
  for (const auto& a : args) argv.push_back(a.c_str());
  return entry(word.c_str(), argv.data(), static_cast<int>(argv.size()));
}

}  // namespace norv
