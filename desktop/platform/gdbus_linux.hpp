#pragma once

// What the Linux D-Bus bindings share: a connection to a bus, kept for the
// process, and synchronous method calls with a short time-out that fail
// quietly (absent) instead of raising.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norv::gdbus {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

inline constexpr int CALL_TIMEOUT_MS = 3000;

// One connection per binding, made on first use; null when there is no bus.
class Bus {
 public:
  explicit Bus(std::string address) : address_(std::move(address)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  [[nodiscard]] GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    if (!connection_ && !tried_) {
      tried_ = true;
      GError* error = nullptr;
      GDBusConnection* c =
          address_.empty()
              ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
              : g_dbus_connection_new_for_address_sync(
                    address_.c_str(),
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
      if (error) g_error_free(error);
      if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
      connection_.reset(c);
    }
    return connection_.get();
  }

  // Calls a method; the reply, or absent on any failure. `args` is consumed
  // (a floating GVariant, or null).
  [[nodiscard]] std::optional<VariantPtr> call(const char* destination, const char* path, const char* interface,
                                               const char* method, GVariant* args, const char* reply_type) {
    GDBusConnection* c = connection();
    if (!c) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, destination, path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    return VariantPtr(reply);
  }

 private:
  std::string address_;
  std::mutex mutex_;
  bool tried_ = false;
  ConnectionPtr connection_;
};

}  // namespace norv::gdbus
