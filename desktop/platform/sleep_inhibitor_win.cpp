// Keeping Windows awake: the calling thread's execution state asks for the
// system to stay on until the hold resets it. The request belongs to the
// thread, so a hold is released on the thread that took it.

#include <windows.h>

#include "platform/sleep_inhibitor.hpp"

namespace norv {

namespace {

class ExecutionStateHold final : public SleepInhibitor::Hold {
 public:
  ~ExecutionStateHold() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

class WindowsSleepInhibitor final : public SleepInhibitor {
 public:
  std::unique_ptr<Hold> keep_awake(const std::string&) override {
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return nullptr;
    return std::make_unique<ExecutionStateHold>();
  }
};

}  // namespace

std::shared_ptr<SleepInhibitor> system_sleep_inhibitor() { return std::make_shared<WindowsSleepInhibitor>(); }

}  // namespace norv
