// The window module's entry, loaded by main only when this process opens the
// window. The run itself (window_run.hpp) lives in the core library; this
// file only supplies the system's window (AppKit on macOS, GTK elsewhere)
// and ends the process.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "app/window_run.hpp"
#if defined(__APPLE__)
#include "window/mac_window.hpp"
#else
#include "window/gtk_window.hpp"
#endif

extern "C" __attribute__((visibility("default"))) int norv_run_window(const char* const* paths, int count,
                                                                      int listener, int port_foreign) {
  std::vector<std::string> list(paths, paths + count);
  norv::WindowRunOptions options;
  options.port_foreign = port_foreign != 0;
  options.create_window = [](const norv::WindowOptions& window_options, norv::BridgeCall call) {
#if defined(__APPLE__)
    return std::shared_ptr<norv::Window>(norv::create_mac_window(window_options, std::move(call)));
#else
    return std::shared_ptr<norv::Window>(norv::create_gtk_window(window_options, std::move(call)));
#endif
  };
  int status = norv::run_window(list, listener >= 0 ? std::optional<int>(listener) : std::nullopt, std::move(options));
  if (status != 0) return status;
  // Background threads are detached: end before static objects go away.
  norv::log::flush();
  std::_Exit(0);
}
