#pragma once

// Desktop notifications: a short message outside the window, for a user who
// looks at another program.
//
//   Linux    org.freedesktop.Notifications on the session bus (GDBus); a
//            click arrives as its ActionInvoked signal ("default" action)
//   Windows  a balloon of the notification area (Shell_NotifyIconW)
//   macOS    UNUserNotificationCenter

#include <functional>
#include <memory>
#include <string>

namespace norv {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification and returns at once; fails quietly when the
  // desktop has no notification service. `on_click` runs, on a thread of the
  // binding, when the user clicks the notification.
  virtual void notify(const std::string& title, const std::string& body, std::function<void()> on_click) = 0;
};

// The running system's notifications; never null (a system without them
// gets one that shows nothing).
[[nodiscard]] std::shared_ptr<Notifier> system_notifier();

// Linux: the notification service on the bus at `address` (a D-Bus address;
// empty: the session bus). Its click signals are handled on the thread that
// runs GLib's default main context (the window's loop).
[[nodiscard]] std::shared_ptr<Notifier> dbus_notifier(const std::string& address);

}  // namespace norv
