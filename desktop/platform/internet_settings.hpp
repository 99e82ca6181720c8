#pragma once

#include <functional>
#include <optional>
#include <string>

namespace norv {

// The user's proxy choice in Windows' Internet Settings
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings).
struct InternetSettings {
  bool enabled = false;  // "ProxyEnable"
  std::string server;    // "ProxyServer": "host:port" or "http=h:p;https=h:p;socks=h:p"
  std::string bypass;    // "ProxyOverride": "<local>;*.corp.example;10.*"
};

// Reads the settings; absent when the system has none or they cannot be read.
using InternetSettingsReader = std::function<std::optional<InternetSettings>()>;

// The running system's reader: the registry on Windows, the network
// settings' HTTPS proxy on macOS, nothing on Linux (the proxy variables
// cover it).
[[nodiscard]] InternetSettingsReader system_internet_settings();

}  // namespace norv
