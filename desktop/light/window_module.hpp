#pragma once

// The window run of a primary process, as the entry reaches it: loaded from
// the window module beside the executable only when this process opens the
// window, in this same process so that it keeps the listener.

#include <optional>
#include <string>
#include <vector>

#include "light/socket.hpp"

namespace norv {

// Runs the window until it closes; the process status. `port_foreign`: the
// hand-off port is held by another user's process, which this launch did not
// hand its paths to (the window logs it).
int open_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, bool port_foreign = false);

}  // namespace norv
