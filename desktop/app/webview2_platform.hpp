#pragma once

#include "app/webview2.hpp"

namespace norv {

// The Windows registry (read only) and MessageBoxW without owner window.
// Elsewhere: a reader that finds nothing and a box that answers No.
[[nodiscard]] RegistryReader platform_registry_reader();
[[nodiscard]] ShowMessage platform_message_box();

}  // namespace norv
