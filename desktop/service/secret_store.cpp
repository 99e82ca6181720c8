#include "service/secret_store.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/digest.hpp"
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

// Writes the bytes beside `file` under its name ending in ".tmp" and renames
// that over `file` in one step, so the file never holds a mix of two tokens.
void replace_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  fs::path temp = file;
  temp.replace_extension(".tmp");
  platform::write_private_file(temp, bytes);
  fs::rename(temp, file);
}

// Removes the file; a missing one is no failure, anything else is thrown.
void remove_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove the token file", file, ec);
}

// The same, for a copy whose removal nothing depends on.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// What the stores share: the data folder, where the version before kept
// the token without its server ("session.bin": protected on Windows, plain
// elsewhere).
class FileStore : public TokenStore {
 public:
  explicit FileStore(fs::path dir) : dir_(std::move(dir)) {}

 protected:
  [[nodiscard]] fs::path old_file() const { return dir_ / TOKEN_FILE; }
  [[nodiscard]] std::optional<std::string> read_old_plain() const { return as_token(read_whole_file(old_file())); }
  fs::path dir_;
};

// Windows: each server's file holds exactly the data-protection blob of its token.
class WindowsStore final : public FileStore {
 public:
  WindowsStore(fs::path dir, std::shared_ptr<platform::DataProtection> protection, const std::string& server)
      : FileStore(dir), file_(token_file(dir, server)), protection_(std::move(protection)) {}

  std::optional<std::string> load_token() override {
    if (auto token = read_protected(file_)) return token;
    // The version before's file: this server's from now on. Moved whole (the
    // same blob), so that no later server is handed it.
    auto old = read_protected(old_file());
    if (!old) return std::nullopt;
    try {
      if (auto blob = read_whole_file(old_file())) replace_file(file_, *blob);
      remove_file(old_file());
    } catch (const std::exception&) {
      // Left where it is; the next start moves it.
    }
    return old;
  }

  void save_token(const std::string& token) override {
    std::optional<std::string> blob;
    try {
      blob = protection_->protect(token, PROTECTION_ENTROPY);
    } catch (const std::exception&) {
      blob.reset();
    }
    if (!blob) throw std::runtime_error(DPAPI_FAILED);
    replace_file(file_, *blob);
    remove_quietly(old_file());
  }

  void clear_token() override {
    remove_file(file_);
    remove_file(old_file());
  }

 private:
  std::optional<std::string> read_protected(const fs::path& file) const {
    auto blob = read_whole_file(file);
    if (!blob) return std::nullopt;
    try {
      return as_token(protection_->unprotect(*blob, PROTECTION_ENTROPY));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  fs::path file_;
  std::shared_ptr<platform::DataProtection> protection_;
};

// macOS: the Keychain item of the server; the version before's item (account
// "session") and the plain "session.bin" of older releases are still read,
// and moved to the server's item.
class MacStore final : public FileStore {
 public:
  MacStore(fs::path dir, std::shared_ptr<platform::Keychain> keychain, std::string server)
      : FileStore(std::move(dir)), keychain_(std::move(keychain)), server_(std::move(server)) {}

  std::optional<std::string> load_token() override {
    bool readable = true;
    try {
      auto password = keychain_->get_password(KEYCHAIN_SERVICE, server_);
      if (password && !password->empty()) return password;
    } catch (const std::exception&) {
      log::get("secret_store")->warn("Anahtar Zinciri okunamadı\n{}", log::trace(std::current_exception()));
      readable = false;
    }
    std::optional<std::string> old;
    if (readable) {
      try {
        old = keychain_->get_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
        if (old && old->empty()) old.reset();
      } catch (const std::exception&) {
        readable = false;
      }
    }
    if (!old) old = read_old_plain();
    if (!old || !readable) return old;
    try {
      keychain_->set_password(KEYCHAIN_SERVICE, server_, *old);
      keychain_->delete_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
      remove_quietly(old_file());
    } catch (const std::exception&) {
      // Left where it is; the next start moves it.
    }
    return old;
  }

  void save_token(const std::string& token) override {
    keychain_->set_password(KEYCHAIN_SERVICE, server_, token);
    remove_file(old_file());
    try {
      keychain_->delete_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
    } catch (const std::exception&) {
      // The old item is only read when this server has none.
    }
  }

  // A missing item is no failure. A refused delete is passed on once the
  // file is gone too: the item would sign the user in again at the next start.
  void clear_token() override {
    std::exception_ptr refused;
    for (const char* account : {server_.c_str(), KEYCHAIN_ACCOUNT}) {
      try {
        keychain_->delete_password(KEYCHAIN_SERVICE, account);
      } catch (const std::exception&) {
        if (!refused) refused = std::current_exception();
      }
    }
    remove_file(old_file());
    if (refused) std::rethrow_exception(refused);
  }

 private:
  std::shared_ptr<platform::Keychain> keychain_;
  std::string server_;
};

// Linux: the Secret Service's item for this server. Where none can be
// reached the session lasts for this run only, which the log says once.
class SecretServiceStore final : public FileStore {
 public:
  SecretServiceStore(fs::path dir, std::shared_ptr<platform::Keychain> secrets, std::string server)
      : FileStore(std::move(dir)), secrets_(std::move(secrets)), server_(std::move(server)) {}

  std::optional<std::string> load_token() override {
    bool readable = false;
    if (secrets_) {
      try {
        auto password = secrets_->get_password(server_, KEYCHAIN_ACCOUNT);
        if (password && !password->empty()) return as_token(std::move(password));
        readable = true;
      } catch (const platform::KeychainUnavailable&) {
        say_unavailable();
      } catch (const std::exception&) {
        log::get("secret_store")->warn("Gizli Anahtar Hizmeti okunamadı\n{}", log::trace(std::current_exception()));
      }
    } else {
      say_unavailable();
    }
    // A plain file of an older release, or of a run without a Secret
    // Service: moved into the keyring as this server's token, once.
    auto old = read_old_plain();
    if (old && readable) {
      try {
        secrets_->set_password(server_, KEYCHAIN_ACCOUNT, *old);
        remove_quietly(old_file());
      } catch (const std::exception&) {
        // Left where it is; the next start moves it.
      }
    }
    return old;
  }

  void save_token(const std::string& token) override {
    if (!secrets_) unavailable();
    try {
      secrets_->set_password(server_, KEYCHAIN_ACCOUNT, token);
    } catch (const platform::KeychainUnavailable&) {
      unavailable();
    }
    remove_file(old_file());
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
    remove_file(old_file());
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

fs::path token_file(const fs::path& data_dir, const std::string& server) {
  return data_dir / ("session-" + crypto::sha256_hex(server).substr(0, 16) + ".bin");
}

std::shared_ptr<TokenStore> make_token_store(System system, fs::path data_dir,
                                             std::shared_ptr<platform::DataProtection> protection,
                                             std::shared_ptr<platform::Keychain> keychain, std::string server) {
  switch (system) {
    case System::windows:
      if (!protection) throw std::invalid_argument("the Windows token store needs data protection");
      return std::make_shared<WindowsStore>(std::move(data_dir), std::move(protection), server);
    case System::macos:
      if (!keychain) throw std::invalid_argument("the macOS token store needs the Keychain");
      return std::make_shared<MacStore>(std::move(data_dir), std::move(keychain), std::move(server));
    case System::other:
      break;
  }
  return std::make_shared<SecretServiceStore>(std::move(data_dir), std::move(keychain), std::move(server));
}

}  // namespace norv
