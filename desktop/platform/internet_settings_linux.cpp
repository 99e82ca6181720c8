#include "platform/internet_settings.hpp"

namespace norv {

// Other systems keep their proxy in the proxy variables, which libcurl reads itself.
InternetSettingsReader system_internet_settings() {
  return [] { return std::optional<InternetSettings>(); };
}

}  // namespace norv
