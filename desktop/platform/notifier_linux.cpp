// Notifications through org.freedesktop.Notifications: Notify with a
// "default" action, whose ActionInvoked signal is the user's click.

#include <map>
#include <memory>

#include "platform/gdbus_linux.hpp"
#include "platform/notifier.hpp"

namespace norv {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

// Sends each notification over the bus and keeps its click action under the id that the service
// returned, until the service reports it closed. It must be owned by a shared_ptr: otherwise
// weak_from_this is empty and the signal handlers never reach the object.
class DbusNotifier final : public Notifier, public std::enable_shared_from_this<DbusNotifier> {
 public:
  explicit DbusNotifier(std::string address) : bus_(std::move(address)) {}
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  ~DbusNotifier() override {
    // Runs while bus_ still holds the connection, since members are destroyed after this body.
    // Null means that nothing was subscribed.
    if (GDBusConnection* c = subscribed_) {
      g_dbus_connection_signal_unsubscribe(c, action_signal_);
      g_dbus_connection_signal_unsubscribe(c, closed_signal_);
    }
  }

  void notify(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    // Subscribing comes before sending, so the signals of this notification already have a
    // handler.
    subscribe();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Aç");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("norvane"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Building the tuple consumes both builders, and bus_.call consumes the floating result even
    // when there is no connection. The 0 replaces no earlier notification, and -1 leaves the
    // expiry to the service.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Norvane", 0u, "", title.c_str(), body.c_str(), &actions,
                                   &hints, -1);
    auto reply = bus_.call(SERVICE, PATH, SERVICE, "Notify", args, "(u)");
    // Without an action there is nothing to look up later, so no entry is kept.
    if (!reply || !on_click) return;
    guint32 id = 0;
    g_variant_get(reply->get(), "(u)", &id);
    std::lock_guard lock(mutex_);
    clicks_[id] = std::move(on_click);
  }

 private:
  void subscribe() {
    std::lock_guard lock(mutex_);
    // Subscribes once per object; a second pair of handlers would run each click twice.
    if (subscribed_) return;
    GDBusConnection* c = bus_.connection();
    if (!c) return;
    subscribed_ = c;
    // The handlers run on the main context that is current here (the
    // window's loop); they find this object through a weak reference.
    // Each subscription owns its reference; GLib hands it back to free_weak.
    using Weak = std::weak_ptr<DbusNotifier>;
    // Two separate heap copies, because each subscription frees its own; one shared copy would be
    // freed twice. They are weak because a strong reference would keep the object alive through
    // its own subscription, and the destructor that unsubscribes would never run.
    auto* weak = std::make_unique<Weak>(weak_from_this()).release();
    auto* weak2 = std::make_unique<Weak>(weak_from_this()).release();
    auto free_weak = [](gpointer p) { std::unique_ptr<Weak>(static_cast<Weak*>(p)).reset(); };
    action_signal_ = g_dbus_connection_signal_subscribe(
        c, nullptr, SERVICE, "ActionInvoked", PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          // Unpacking with a format that doesn't match the value is an error in GLib, so a signal
          // of another shape is dropped first.
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(params, "(u&s)", &id, &action);
          // The locked pointer keeps the object alive while the action runs; it is null once the
          // last owner has gone.
          if (auto self = static_cast<std::weak_ptr<DbusNotifier>*>(data)->lock()) self->clicked(id);
        },
        weak, free_weak);
    closed_signal_ = g_dbus_connection_signal_subscribe(
        c, nullptr, SERVICE, "NotificationClosed", PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
          guint32 id = 0, reason = 0;
          g_variant_get(params, "(uu)", &id, &reason);
          if (auto self = static_cast<std::weak_ptr<DbusNotifier>*>(data)->lock()) self->forget(id);
        },
        weak2, free_weak);
  }

  // The action is copied under the lock and run after it is released, so it may call notify, which
  // takes the same mutex. Ids not in the map, such as those of other programs' notifications, are
  // ignored. The entry stays until the closed signal.
  void clicked(guint32 id) {
    std::function<void()> click;
    {
      std::lock_guard lock(mutex_);
      auto it = clicks_.find(id);
      if (it == clicks_.end()) return;
      click = it->second;
    }
    click();
  }

  // Keeps the map from growing with closed notifications; erasing an unknown id does nothing.
  void forget(guint32 id) {
    std::lock_guard lock(mutex_);
    clicks_.erase(id);
  }

  gdbus::Bus bus_;
  std::mutex mutex_;  // guards the fields below
  // Non-null also marks that both subscriptions were made.
  GDBusConnection* subscribed_ = nullptr;  // owned by bus_
  guint action_signal_ = 0;
  guint closed_signal_ = 0;
  std::map<guint32, std::function<void()>> clicks_;
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier(const std::string& address) { return std::make_shared<DbusNotifier>(address); }

std::shared_ptr<Notifier> system_notifier() { return dbus_notifier(""); }

}  // namespace norv
