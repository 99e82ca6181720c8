#pragma once

// Keeps the machine from going to sleep while a send runs.
//
//   Linux    the desktop portal's Inhibit (suspend and idle) on the session
//            bus, else org.freedesktop.ScreenSaver's Inhibit; neither: nothing
//   Windows  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)
//   macOS    an IOPMAssertion that prevents idle sleep

#include <memory>
#include <string>

namespace norv {

class SleepInhibitor {
 public:
  // Held while the machine must stay awake; destroying it lets it sleep
  // again. Destroy it on the thread that took it: Windows keeps the request
  // per thread.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~SleepInhibitor() = default;
  // Null when the system offers no way (it fails quietly).
  [[nodiscard]] virtual std::unique_ptr<Hold> keep_awake(const std::string& reason) = 0;
};

// The running system's; never null.
[[nodiscard]] std::shared_ptr<SleepInhibitor> system_sleep_inhibitor();

// Linux: the inhibit services on the bus at `address` (empty: the session bus).
[[nodiscard]] std::shared_ptr<SleepInhibitor> dbus_sleep_inhibitor(const std::string& address);

}  // namespace norv
