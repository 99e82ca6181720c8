#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace norv {

// Where the session token is kept between runs.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  [[nodiscard]] virtual std::optional<std::string> load_token() = 0;
  virtual void save_token(const std::string& token) = 0;  // throws on failure
  virtual void clear_token() = 0;
};

// The running system's store, keeping its files in `data_dir`.
[[nodiscard]] std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir);

}  // namespace norv
