#include "instance.hpp"

#include <unistd.h>

namespace norv {

// Placeholder until the hand-off lands.
void serve(int listener, std::function<void(const std::vector<std::string>&)>) {
  if (listener >= 0) close(listener);
}

}  // namespace norv
