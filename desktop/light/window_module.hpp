#pragma once

// The window run of a primary process, as the entry reaches it: loaded from
// the window module beside the executable (inside a macOS application
// bundle: its Contents/Frameworks) only when this process opens the window,
// in this same process so that it keeps the listener.

#include <optional>
#include <string>
#include <vector>

#include "light/socket.hpp"

namespace norv {

// Runs the window until it closes; the process status. `port_foreign`: the
// hand-off port is held by another user's process, which this launch did not
// hand its paths to (the window logs it).
int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign = false);

// The folder of the window module for an executable in `executable_dir`:
// that folder itself, or on macOS, for the main executable of an application
// bundle (".../Contents/MacOS"), the bundle's "Contents/Frameworks".
[[nodiscard]] std::string window_module_folder(const std::string& executable_dir, bool macos);

}  // namespace norv
