#pragma once

// Start-up pieces that the hand-off path needs. This folder links only the
// C++ runtime: no logging, network or window library may be used here.

#include <string>
#include <vector>

namespace norv {

struct Command {
  std::string word;                // "open", "register" or "unregister"
  std::vector<std::string> paths;  // only for "open"
};

[[nodiscard]] Command parse(const std::vector<std::string>& argv);

// Opens a missing standard output or standard error on the null device.
void ensure_std_streams();

inline constexpr const char* NO_SHELL_INTEGRATION = "Bu işletim sisteminde menü entegrasyonu yok.";

}  // namespace norv
