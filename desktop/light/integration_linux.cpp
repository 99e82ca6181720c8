#include "light/integration.hpp"

namespace norv {

// Menu integration exists for Windows and macOS only.
std::optional<ShellIntegration> shell_module() { return std::nullopt; }

}  // namespace norv
