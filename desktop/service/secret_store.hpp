#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/keychain.hpp"
#include "platform/system.hpp"

namespace norv {

inline constexpr const char* TOKEN_FILE = "session.bin";
inline constexpr const char* TOKEN_TEMP_FILE = "session.tmp";
inline constexpr const char* KEYCHAIN_SERVICE = "Norvane";
inline constexpr const char* KEYCHAIN_ACCOUNT = "session";
// Extra entropy of the Windows data protection. Never change it: every
// stored token would become unreadable.
inline constexpr const char* PROTECTION_ENTROPY = "norvane-desktop-session-v1";
inline constexpr const char* DPAPI_FAILED = "DPAPI işlemi başarısız";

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
};

// The store of `system`, keeping "session.bin" in `data_dir` (created on
// demand). Windows needs `protection`, macOS `keychain`; other systems save
// nothing but still read a plain "session.bin".
[[nodiscard]] std::shared_ptr<TokenStore> make_token_store(System system, std::filesystem::path data_dir,
                                                           std::shared_ptr<platform::DataProtection> protection,
                                                           std::shared_ptr<platform::Keychain> keychain);

// The running system's store with its real services (defined per system in
// platform/token_store_*.cpp).
[[nodiscard]] std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir);

}  // namespace norv
