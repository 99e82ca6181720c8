#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace norv::test {

// The Keychain's generic passwords (or the Secret Service's items) in memory. Reads, writes and deletes can
// be refused the way the Keychain refuses them (a status in the text).
class FakeKeychain final : public platform::Keychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  bool refuse_read = false, refuse_write = false, refuse_delete = false;
  bool absent = false;  // no Secret Service: every call fails as unreachable
  int deletes = 0;

  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    std::lock_guard lock(mutex_);
    if (absent) throw platform::KeychainUnavailable("org.freedesktop.secrets was not provided");
    if (refuse_read) throw platform::KeychainError("SecItemCopyMatching failed with status -25308");
    auto it = items.find({s, a});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void set_password(const std::string& s, const std::string& a, const std::string& p) override {
    std::lock_guard lock(mutex_);
    if (absent) throw platform::KeychainUnavailable("org.freedesktop.secrets was not provided");
    if (refuse_write) throw platform::KeychainError("SecItemAdd failed with status -25308");
    items[{s, a}] = p;
  }
  bool delete_password(const std::string& s, const std::string& a) override {
    std::lock_guard lock(mutex_);
    ++deletes;
    if (absent) throw platform::KeychainUnavailable("org.freedesktop.secrets was not provided");
    if (refuse_delete) throw platform::KeychainError("SecItemDelete failed with status -25308");
    return items.erase({s, a}) == 1;
  }

 private:
  std::mutex mutex_;
};

}  // namespace norv::test
