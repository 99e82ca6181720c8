#include "window/gtk_window.hpp"

#include <stdexcept>

namespace norv {

std::unique_ptr<Window> create_gtk_window(const WindowOptions&, BridgeCall) {
  throw std::runtime_error("window not available yet");
}

}  // namespace norv
