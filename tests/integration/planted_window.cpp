// A stranger's window module: if a launch ever runs it, it leaves a file
// named "planted-ran" in the working folder and ends with status 42.
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int norv_run_window(const char* const*, int, int) {
  if (std::FILE* f = std::fopen("planted-ran", "w")) std::fclose(f);
  return 42;
}
