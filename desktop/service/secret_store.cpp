#include "service/secret_store.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/private_file.hpp"

namespace norv {

namespace fs = std::filesystem;

namespace {

// A token is stored as ASCII; anything else, or nothing, is no token.
std::optional<std::string> as_token(std::optional<std::string> bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  for (char c : *bytes) {
    if (static_cast<unsigned char>(c) > 127) return std::nullopt;
  }
  return bytes;
}

// Writes the bytes to "session.tmp" and renames it over "session.bin" in one
// step, so the file never holds a mix of two tokens.
void replace_token_file(const fs::path& dir, const std::string& bytes) {
  fs::create_directories(dir);
  fs::path temp = dir / TOKEN_TEMP_FILE;
  platform::write_private_file(temp, bytes);
  fs::rename(temp, dir / TOKEN_FILE);
}

// Removes the file; a missing one is no failure, anything else is thrown.
void remove_token_file(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / TOKEN_FILE, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove the token file", dir / TOKEN_FILE, ec);
}

class FileStore : public TokenStore {
 public:
  explicit FileStore(fs::path dir) : dir_(std::move(dir)) {}
  void clear_token() override { remove_token_file(dir_); }

 protected:
  std::optional<std::string> read_plain() const { return as_token(read_whole_file(dir_ / TOKEN_FILE)); }
  fs::path dir_;
};

// Windows: "session.bin" holds exactly the data-protection blob.
class WindowsStore final : public FileStore {
 public:
  WindowsStore(fs::path dir, std::shared_ptr<platform::DataProtection> protection)
      : FileStore(std::move(dir)), protection_(std::move(protection)) {}

  std::optional<std::string> load_token() override {
    auto blob = read_whole_file(dir_ / TOKEN_FILE);
    if (!blob) return std::nullopt;
    try {
      return as_token(protection_->unprotect(*blob, PROTECTION_ENTROPY));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void save_token(const std::string& token) override {
    std::optional<std::string> blob;
    try {
      blob = protection_->protect(token, PROTECTION_ENTROPY);
    } catch (const std::exception&) {
      blob.reset();
    }
    if (!blob) throw std::runtime_error(DPAPI_FAILED);
    replace_token_file(dir_, *blob);
  }

 private:
  std::shared_ptr<platform::DataProtection> protection_;
};

// macOS: the Keychain item, with a plain "session.bin" of older releases
// still read until the next save or clear.
class MacStore final : public FileStore {
 public:
  MacStore(fs::path dir, std::shared_ptr<platform::Keychain> keychain)
      : FileStore(std::move(dir)), keychain_(std::move(keychain)) {}

  std::optional<std::string> load_token() override {
    try {
      auto password = keychain_->get_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
      if (password && !password->empty()) return password;
    } catch (const std::exception&) {
      log::get("secret_store")->warn("Anahtar Zinciri okunamadı\n{}", log::trace(std::current_exception()));
    }
    return read_plain();
  }

  void save_token(const std::string& token) override {
    keychain_->set_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT, token);
    remove_token_file(dir_);
  }

  // A missing item is no failure. A refused delete is passed on once the
  // file is gone too: the item would sign the user in again at the next start.
  void clear_token() override {
    std::exception_ptr refused;
    try {
      keychain_->delete_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
    } catch (const std::exception&) {
      refused = std::current_exception();
    }
    remove_token_file(dir_);
    if (refused) std::rethrow_exception(refused);
  }

 private:
  std::shared_ptr<platform::Keychain> keychain_;
};

// Linux: the Secret Service's item for this server. Where none can be
// reached the session lasts for this run only, which the log says once.
class SecretServiceStore final : public FileStore {
 public:
  SecretServiceStore(fs::path dir, std::shared_ptr<platform::Keychain> secrets, std::string server)
      : FileStore(std::move(dir)), secrets_(std::move(secrets)), server_(std::move(server)) {}

  std::optional<std::string> load_token() override {
    if (secrets_) {
      try {
        auto password = secrets_->get_password(server_, KEYCHAIN_ACCOUNT);
        if (password && !password->empty()) return as_token(std::move(password));
      } catch (const platform::KeychainUnavailable&) {
        say_unavailable();
      } catch (const std::exception&) {
        log::get("secret_store")->warn("Gizli Anahtar Hizmeti okunamadı\n{}", log::trace(std::current_exception()));
      }
    } else {
      say_unavailable();
    }
    return read_plain();
  }

  void save_token(const std::string& token) override {
    if (!secrets_) unavailable();
    try {
      secrets_->set_password(server_, KEYCHAIN_ACCOUNT, token);
    } catch (const platform::KeychainUnavailable&) {
      unavailable();
    }
    remove_token_file(dir_);
  }

  bool persistent() override {
    if (!secrets_) return false;
    try {
      (void)secrets_->get_password(server_, KEYCHAIN_ACCOUNT);
    } catch (const platform::KeychainUnavailable&) {
      return false;
    } catch (const std::exception&) {
      // It answers, if only with a refusal: a save says what went wrong.
    }
    return true;
  }

  // As on macOS: a refused delete is passed on once the file is gone too.
  void clear_token() override {
    std::exception_ptr refused;
    if (secrets_) {
      try {
        secrets_->delete_password(server_, KEYCHAIN_ACCOUNT);
      } catch (const platform::KeychainUnavailable&) {
        // Nothing can have been stored there.
      } catch (const std::exception&) {
        refused = std::current_exception();
      }
    }
    remove_token_file(dir_);
    if (refused) std::rethrow_exception(refused);
  }

 private:
  void say_unavailable() {
    if (!said_.exchange(true)) log::get("secret_store")->info(NO_SECRET_SERVICE);
  }
  [[noreturn]] void unavailable() {
    say_unavailable();
    throw NoProtectedStorage(NO_SECRET_SERVICE);
  }

  std::shared_ptr<platform::Keychain> secrets_;
  std::string server_;
  std::atomic<bool> said_{false};
};

}  // namespace

std::shared_ptr<TokenStore> make_token_store(System system, fs::path data_dir,
                                             std::shared_ptr<platform::DataProtection> protection,
                                             std::shared_ptr<platform::Keychain> keychain, std::string server) {
  switch (system) {
    case System::windows:
      if (!protection) throw std::invalid_argument("the Windows token store needs data protection");
      return std::make_shared<WindowsStore>(std::move(data_dir), std::move(protection));
    case System::macos:
      if (!keychain) throw std::invalid_argument("the macOS token store needs the Keychain");
      return std::make_shared<MacStore>(std::move(data_dir), std::move(keychain));
    case System::other:
      break;
  }
  return std::make_shared<SecretServiceStore>(std::move(data_dir), std::move(keychain), std::move(server));
}

}  // namespace norv
