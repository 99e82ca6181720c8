// Linux: the token store over the Secret Service (libsecret), one item per
// server under the schema SECRET_SCHEMA with the attributes "server" and
// "account", as the desktop's own programs keep their passwords.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "service/secret_store.hpp"

namespace norv {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema made{};
    made.name = SECRET_SCHEMA;
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

// No session bus, or nothing that answers as the Secret Service: the
// session has no protected storage. Anything else is a refusal.
bool unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;  // no bus to connect to
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

// The error's text names the D-Bus failure only; no call passes a secret in it.
[[noreturn]] void fail(const char* call, const Error& e) {
  std::string what = std::string(call) + " failed: " + (e->message ? e->message : "unknown error");
  if (unreachable(e.get())) throw platform::KeychainUnavailable(what);
  throw platform::KeychainError(what);
}

class SecretService final : public platform::Keychain {
 public:
  std::optional<std::string> get_password(const std::string& server, const std::string& account) override {
    GError* raw = nullptr;
    std::unique_ptr<gchar, PasswordFree> found(secret_password_lookup_sync(
        schema(), nullptr, &raw, "server", server.c_str(), "account", account.c_str(), nullptr));
    Error error(raw);
    if (error) fail("secret_password_lookup_sync", error);
    if (!found) return std::nullopt;
    return std::string(found.get());
  }

  void set_password(const std::string& server, const std::string& account, const std::string& password) override {
    GError* raw = nullptr;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, SECRET_LABEL, password.c_str(),
                                                 nullptr, &raw, "server", server.c_str(), "account", account.c_str(),
                                                 nullptr);
    Error error(raw);
    if (error) fail("secret_password_store_sync", error);
    if (!stored) throw platform::KeychainError("secret_password_store_sync stored nothing");
  }

  bool delete_password(const std::string& server, const std::string& account) override {
    GError* raw = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "server", server.c_str(), "account",
                                                  account.c_str(), nullptr);
    Error error(raw);
    if (error) fail("secret_password_clear_sync", error);
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir, const std::string& server) {
  return make_token_store(System::other, data_dir, nullptr, std::make_shared<SecretService>(), server);
}

}  // namespace norv
