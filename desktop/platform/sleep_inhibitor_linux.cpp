// Keeping a Linux desktop awake: the desktop portal's Inhibit (suspend and
// idle, released by closing its request), else the screen saver service's
// Inhibit (released with UnInhibit and its cookie). A session with neither
// keeps nothing and says nothing.

#include "platform/gdbus_linux.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace norv {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
// The portal takes its flags as bits in one number: suspend and idle together are 4 | 8 = 12.
constexpr guint32 INHIBIT_SUSPEND = 4;
constexpr guint32 INHIBIT_IDLE = 8;
constexpr const char* SCREENSAVER = "org.freedesktop.ScreenSaver";

// Owns one granted portal request, named by its object path. Closing that object ends the
// inhibition; a failed call is ignored because a destructor has no caller to tell.
class PortalHold final : public SleepInhibitor::Hold {
 public:
  PortalHold(std::shared_ptr<gdbus::Bus> bus, std::string request) : bus_(std::move(bus)), request_(std::move(request)) {}
  ~PortalHold() override {
    (void)bus_->call(PORTAL, request_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr);
  }

 private:
  std::shared_ptr<gdbus::Bus> bus_;
  std::string request_;
};

// Owns one inhibition of the screen saver service. The cookie from the Inhibit reply is what
// UnInhibit needs to find it again.
class ScreenSaverHold final : public SleepInhibitor::Hold {
 public:
  ScreenSaverHold(std::shared_ptr<gdbus::Bus> bus, guint32 cookie) : bus_(std::move(bus)), cookie_(cookie) {}
  ~ScreenSaverHold() override {
    (void)bus_->call(SCREENSAVER, "/org/freedesktop/ScreenSaver", SCREENSAVER, "UnInhibit",
                     g_variant_new("(u)", cookie_), nullptr);
  }

 private:
  std::shared_ptr<gdbus::Bus> bus_;
  guint32 cookie_;
};

// Tries the two services in turn for each hold. The bus is shared with the holds, so a hold can
// outlive this object and still send its release.
class DbusSleepInhibitor final : public SleepInhibitor {
 public:
  explicit DbusSleepInhibitor(std::string address) : bus_(std::make_shared<gdbus::Bus>(std::move(address))) {}

  std::unique_ptr<Hold> keep_awake(const std::string& reason) override {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The builder takes over the new string's floating reference, so nothing is freed here.
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
    if (auto reply = bus_->call(PORTAL, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit",
                                g_variant_new("(sua{sv})", "", INHIBIT_SUSPEND | INHIBIT_IDLE, &options), "(o)")) {
      const gchar* request = nullptr;
      // "&o" borrows the path from inside the reply; PortalHold copies it into its own string
      // before the reply goes out of scope.
      g_variant_get(reply->get(), "(&o)", &request);
      return std::make_unique<PortalHold>(bus_, request);
    }
    // Reached only when the portal call gave no reply, so at most one of the two services holds an
    // inhibition per call.
    if (auto reply = bus_->call(SCREENSAVER, "/org/freedesktop/ScreenSaver", SCREENSAVER, "Inhibit",
                                g_variant_new("(ss)", "Norvane", reason.c_str()), "(u)")) {
      guint32 cookie = 0;
      g_variant_get(reply->get(), "(u)", &cookie);
      return std::make_unique<ScreenSaverHold>(bus_, cookie);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<gdbus::Bus> bus_;
};

}  // namespace

std::shared_ptr<SleepInhibitor> dbus_sleep_inhibitor(const std::string& address) {
  return std::make_shared<DbusSleepInhibitor>(address);
}

std::shared_ptr<SleepInhibitor> system_sleep_inhibitor() { return dbus_sleep_inhibitor(""); }

}  // namespace norv
