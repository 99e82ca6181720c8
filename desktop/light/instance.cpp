#include "light/instance.hpp"

namespace norv {

// Placeholder until the hand-off lands: every launch opens its own window.
std::optional<int> become_primary(int) { return std::nullopt; }
bool send_to_primary(const std::vector<std::string>&, int) { return false; }

}  // namespace norv
