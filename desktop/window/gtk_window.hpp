#pragma once

#include <memory>

#include "platform/window.hpp"

namespace norv {

// Initialises GTK (once) and creates the window on the page. Bridge calls
// from the page run on threads of their own and reach `bridge`.
[[nodiscard]] std::unique_ptr<Window> create_gtk_window(const WindowOptions& options, BridgeCall bridge);

}  // namespace norv
