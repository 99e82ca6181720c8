#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/registry.hpp"

namespace norv::test {

// HKEY_CURRENT_USER in memory: keys (with their parents) and text values,
// with the real registry's rule that only a key without subkeys can be
// deleted. Every call is recorded in order; writes under a key prefix can
// be refused.
class FakeRegistry final : public platform::Registry {
 public:
  std::set<std::string> keys;
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::vector<std::string> calls;  // "set KEY|NAME", "delete KEY"
  std::string refuse_under;        // writes below this key fail (access denied)

  void set_text(const std::string& key, const std::string& name, const std::string& value) override {
    std::lock_guard lock(mutex_);
    calls.push_back("set " + key + "|" + name);
    if (!refuse_under.empty() && key.rfind(refuse_under, 0) == 0) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied), key);
    }
    for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      keys.insert(key.substr(0, at));
    }
    keys.insert(key);
    values[{key, name}] = value;
  }

  std::optional<std::string> get_text(const std::string& key, const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = values.find({key, name});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }

  bool delete_key(const std::string& key) override {
    std::lock_guard lock(mutex_);
    calls.push_back("delete " + key);
    if (!keys.count(key)) return false;
    auto below = keys.upper_bound(key + "\\");
    if (below != keys.end() && below->rfind(key + "\\", 0) == 0) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied), key);
    }
    keys.erase(key);
    for (auto it = values.begin(); it != values.end();) {
      it = it->first.first == key ? values.erase(it) : std::next(it);
    }
    return true;
  }

  // The values below `prefix`, as "KEY|NAME=VALUE" lines in key order.
  [[nodiscard]] std::vector<std::string> dump(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& [where, value] : values) {
      if (where.first.rfind(prefix, 0) == 0) out.push_back(where.first + "|" + where.second + "=" + value);
    }
    return out;
  }

 private:
  std::mutex mutex_;
};

}  // namespace norv::test
