#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norv::platform {

// User-scope data protection (Windows CryptProtectData/CryptUnprotectData
// with CRYPTPROTECT_UI_FORBIDDEN, no description, no prompt). Bytes travel
// in std::string.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected blob, or absent when the system refused.
  [[nodiscard]] virtual std::optional<std::string> protect(std::string_view data, std::string_view entropy) = 0;
  // The original bytes, or absent when the blob cannot be unprotected
  // (another user, another entropy, a damaged blob).
  [[nodiscard]] virtual std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) = 0;
};

// Windows only (token_store_win.cpp): CryptProtectData of this user.
[[nodiscard]] std::shared_ptr<DataProtection> system_data_protection();

}  // namespace norv::platform
