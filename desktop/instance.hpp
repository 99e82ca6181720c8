#pragma once

// The primary instance's side of the hand-off: accepts later launches on the
// listening socket from become_primary (light/instance.hpp).

#include <functional>
#include <string>
#include <vector>

#include "light/instance.hpp"

namespace norv {

// Starts the accept loop on its own thread; `on_paths` receives each
// launch's paths after it has been answered.
void serve(int listener, std::function<void(const std::vector<std::string>&)> on_paths);

}  // namespace norv
