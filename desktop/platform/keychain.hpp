#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace norv::platform {

// A failed Keychain call; what() names the system's status, never a secret.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Secret Service cannot be reached at all (no session bus, nothing
// owns its name): the system has no protected storage for this session.
class KeychainUnavailable : public KeychainError {
 public:
  using KeychainError::KeychainError;
};

// Generic passwords of the user's Keychain (macOS), or of the Secret Service
// (Linux: `service` names the server, `account` the account).
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The password, or absent when there is no such item. Throws KeychainError.
  [[nodiscard]] virtual std::optional<std::string> get_password(const std::string& service,
                                                                const std::string& account) = 0;
  // Creates the item or replaces its password. Throws KeychainError.
  virtual void set_password(const std::string& service, const std::string& account, const std::string& password) = 0;
  // Deletes the item: true when it was deleted, false when there was none.
  // Throws KeychainError when the Keychain refuses.
  virtual bool delete_password(const std::string& service, const std::string& account) = 0;
};

}  // namespace norv::platform
