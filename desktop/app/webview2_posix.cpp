#include "app/webview2_platform.hpp"

namespace norv {

// No web view runtime to look for outside Windows.
RegistryReader platform_registry_reader() {
  return [](const std::string&, const std::string&) { return std::optional<std::string>(); };
}
ShowMessage platform_message_box() {
  return [](const std::string&, const std::string&, unsigned) { return 7; };  // No
}

}  // namespace norv
