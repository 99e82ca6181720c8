#pragma once

// Text values of the Windows registry under HKEY_CURRENT_USER: what the
// Explorer menu writes, reads back and removes. Key paths use backslashes
// ("Software\Classes\*\shell\Norvane"); an empty value name is the key's
// default value.

#include <memory>
#include <optional>
#include <string>

namespace norv::platform {

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key (with its missing parents) or opens it, and sets the
  // value as REG_SZ. Throws std::system_error.
  virtual void set_text(const std::string& key, const std::string& name, const std::string& value) = 0;
  // The value's text, or absent when the key or the value is missing.
  [[nodiscard]] virtual std::optional<std::string> get_text(const std::string& key, const std::string& name) = 0;
  // Deletes a key that holds no subkeys: true when it was deleted, false
  // when it did not exist. Throws std::system_error on any other failure
  // (access denied, a subkey left).
  virtual bool delete_key(const std::string& key) = 0;
};

// Windows only (windows_shell_win.cpp): HKEY_CURRENT_USER of this user.
[[nodiscard]] std::shared_ptr<Registry> current_user_registry();

// Windows only: tells Explorer that associations changed
// (SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, null, null)).
void notify_shell_change();

// Windows only: "powershell.exe" as found in the folders of PATH, or the
// bare name "powershell" when none holds it (left to CreateProcessW's search).
[[nodiscard]] std::string system_powershell();

}  // namespace norv::platform
