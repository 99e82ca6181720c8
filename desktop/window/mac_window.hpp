#pragma once

#include <memory>

#include "platform/window.hpp"

namespace norv {

// Sets up the application (menus, Dock) once and creates the window on the
// page; on the main thread. Bridge calls from the page run on threads of
// their own and reach `bridge`.
[[nodiscard]] std::unique_ptr<Window> create_mac_window(const WindowOptions& options, BridgeCall bridge);

}  // namespace norv
