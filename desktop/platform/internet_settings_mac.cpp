// macOS: the system's proxy for HTTPS from the network settings
// (SCDynamicStoreCopyProxies), in the shape of Windows' Internet Settings.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <memory>
#include <string>

#include "platform/internet_settings.hpp"

namespace norv {

namespace {

// The value is borrowed from the dictionary, so it isn't released here. A missing key, a value of
// another type and text whose UTF-8 form doesn't fit the buffer with its terminator all give an
// empty string.
std::string text(CFDictionaryRef dict, CFStringRef key) {
  auto value = static_cast<CFStringRef>(CFDictionaryGetValue(dict, key));
  char buf[1024];
  if (!value || CFGetTypeID(value) != CFStringGetTypeID() ||
      !CFStringGetCString(value, buf, sizeof buf, kCFStringEncodingUTF8)) {
    return {};
  }
  return buf;
}

// Zero also stands for a missing key or a value that isn't a number, so callers can't tell these
// from a stored 0.
int number(CFDictionaryRef dict, CFStringRef key) {
  auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, key));
  int n = 0;
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID() || !CFNumberGetValue(value, kCFNumberIntType, &n)) return 0;
  return n;
}

}  // namespace

InternetSettingsReader system_internet_settings() {
  return []() -> std::optional<InternetSettings> {
    // The copy belongs to the caller; the pointer releases it on each return and skips its deleter
    // for null, which CFRelease doesn't accept.
    std::unique_ptr<const void, decltype(&CFRelease)> owned(SCDynamicStoreCopyProxies(nullptr), &CFRelease);
    auto proxies = static_cast<CFDictionaryRef>(owned.get());
    if (!proxies) return std::nullopt;
    InternetSettings s;
    s.enabled = number(proxies, kSCPropNetProxiesHTTPSEnable) != 0;
    std::string host = text(proxies, kSCPropNetProxiesHTTPSProxy);
    int port = number(proxies, kSCPropNetProxiesHTTPSPort);
    // A missing port becomes 443: host "proxy" with port 0 gives "proxy:443".
    s.server = host.empty() ? "" : host + ":" + std::to_string(port > 0 ? port : 443);
    if (auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(proxies, kSCPropNetProxiesExceptionsList));
        list && CFGetTypeID(list) == CFArrayGetTypeID()) {
      for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        auto item = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
        char buf[512];
        // An item that isn't a string or overflows the buffer is skipped, and the rest still
        // count.
        if (item && CFGetTypeID(item) == CFStringGetTypeID() &&
            CFStringGetCString(item, buf, sizeof buf, kCFStringEncodingUTF8)) {
          if (!s.bypass.empty()) s.bypass += ';';
          s.bypass += buf;
        }
      }
    }
    // Joined like the list items: "*.local" becomes "*.local;<local>".
    if (number(proxies, kSCPropNetProxiesExcludeSimpleHostnames)) s.bypass += s.bypass.empty() ? "<local>" : ";<local>";
    return s;
  };
}

}  // namespace norv
