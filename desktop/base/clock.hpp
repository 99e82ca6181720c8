#pragma once

#include <chrono>
#include <functional>

namespace norv {

// Time sources, injectable so that tests never wait for real durations.
struct Clock {
  // Seconds of a monotonic clock.
  std::function<double()> monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // Seconds since the Unix epoch, with fraction.
  std::function<double()> wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
};

}  // namespace norv
