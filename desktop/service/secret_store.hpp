#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/keychain.hpp"
#include "platform/system.hpp"

namespace norv {

// The token is kept per server: it goes only to the service it came from.
// The version before kept one, without its server, in TOKEN_FILE (Windows,
// and plain on other systems) and in the Keychain under KEYCHAIN_ACCOUNT
// (macOS); the first start of this version takes it as the token of the
// server it uses, moves it to that server's place and removes the old copy.
inline constexpr const char* TOKEN_FILE = "session.bin";
inline constexpr const char* KEYCHAIN_SERVICE = "Norvane";
inline constexpr const char* KEYCHAIN_ACCOUNT = "session";

// Windows: the file of `server`'s token in `data_dir`,
// "session-<16 hex digits of the SHA-256 of the server's address>.bin",
// written through the same name ending in ".tmp".
[[nodiscard]] std::filesystem::path token_file(const std::filesystem::path& data_dir, const std::string& server);
// Extra entropy of the Windows data protection. Never change it: every
// stored token would become unreadable.
inline constexpr const char* PROTECTION_ENTROPY = "norvane-desktop-session-v1";
inline constexpr const char* DPAPI_FAILED = "DPAPI işlemi başarısız";

// Linux keeps the token in the Secret Service under these attributes: the
// server's origin and this account.
inline constexpr const char* SECRET_SCHEMA = "com.norvane.Desktop.Session";
inline constexpr const char* SECRET_LABEL = "Norvane oturumu";
inline constexpr const char* NO_SECRET_SERVICE =
    "Gizli Anahtar Hizmeti yok: oturum saklanmıyor, her açılışta yeniden giriş gerekecek";

// The token was not kept because the system has no protected storage; the
// store has said so in the log already.
class NoProtectedStorage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the session token is kept between runs. Takes no lock of its own;
// the token never reaches the log or a failure's text.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or absent. Never fails.
  [[nodiscard]] virtual std::optional<std::string> load_token() = 0;
  virtual void save_token(const std::string& token) = 0;  // throws when it cannot be kept
  // Removes every stored copy; a missing one is no failure. Throws when a
  // copy could not be removed (after removing the others).
  virtual void clear_token() = 0;
  // Whether a saved token would outlive this run: false where the system
  // has no protected storage that answers now (asks it). Never fails.
  [[nodiscard]] virtual bool persistent() { return true; }
};

// The store of `system` for the token of `server`. Windows needs
// `protection` and keeps token_file(data_dir, server) (data_dir created on
// demand); macOS keeps the Keychain item of KEYCHAIN_SERVICE and the
// server's address in `keychain`; Linux (other) keeps the token in `keychain`
// (the Secret Service) under `server` and KEYCHAIN_ACCOUNT; without one, or
// without a Secret Service, it saves nothing (NoProtectedStorage, logged once
// at INFO) and still reads a plain "session.bin".
[[nodiscard]] std::shared_ptr<TokenStore> make_token_store(System system, std::filesystem::path data_dir,
                                                           std::shared_ptr<platform::DataProtection> protection,
                                                           std::shared_ptr<platform::Keychain> keychain,
                                                           std::string server);

// The running system's store with its real services for `server` (defined
// per system in service/token_store_*.cpp).
[[nodiscard]] std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir,
                                                             const std::string& server);

}  // namespace norv
