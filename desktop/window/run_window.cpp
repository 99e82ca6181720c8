// The window run: everything the primary process does between the hand-off
// check and the end of the window's event loop.

#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) int norv_run_window(const char* const* paths, int count,
                                                                      int listener) {
  (void)paths;
  (void)count;
  (void)listener;
  return 0;
}
