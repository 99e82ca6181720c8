// Keeping macOS awake: an IOKit power assertion that prevents idle sleep,
// released when the hold goes.

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "platform/sleep_inhibitor.hpp"

namespace norv {

namespace {

// Owns one power assertion and releases it on destruction; it is created only for an id that IOKit
// has granted.
class AssertionHold final : public SleepInhibitor::Hold {
 public:
  explicit AssertionHold(IOPMAssertionID id) : id_(id) {}
  ~AssertionHold() override { IOPMAssertionRelease(id_); }

 private:
  IOPMAssertionID id_;
};

class MacSleepInhibitor final : public SleepInhibitor {
 public:
  std::unique_ptr<Hold> keep_awake(const std::string& reason) override {
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, reason.c_str(), kCFStringEncodingUTF8);
    // Core Foundation gives null when the text cannot be converted, for example when `reason` is
    // not valid UTF-8.
    if (!name) return nullptr;
    IOPMAssertionID id = 0;
    IOReturn result =
        IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, name, &id);
    // Released before the result is checked, so success and failure alike give back the string
    // created above.
    CFRelease(name);
    if (result != kIOReturnSuccess) return nullptr;
    return std::make_unique<AssertionHold>(id);
  }
};

}  // namespace

std::shared_ptr<SleepInhibitor> system_sleep_inhibitor() { return std::make_shared<MacSleepInhibitor>(); }

}  // namespace norv
