// Windows: the registry under HKEY_CURRENT_USER, the shell's change notice
// and PowerShell as the search path finds it. Links advapi32 and shell32.
#include <windows.h>
#include <shlobj.h>

#include <system_error>

#include "platform/registry.hpp"
#include "platform/wide.hpp"

namespace norv::platform {

namespace {

// Owns one registry handle and closes it when the scope ends, also when fail() throws after the
// key was opened. It cannot be copied, since two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &handle_; }
  [[nodiscard]] HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

[[noreturn]] void fail(LSTATUS status, const std::string& key) {
  throw std::system_error(static_cast<int>(status), std::system_category(), "HKEY_CURRENT_USER\\" + key);
}

class CurrentUserRegistry final : public Registry {
 public:
  void set_text(const std::string& key, const std::string& name, const std::string& value) override {
    Key k;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, win::to_wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, k.out(), nullptr);
    if (status != ERROR_SUCCESS) fail(status, key);
    std::wstring data = win::to_wide(value);
    // An empty name passes null, which addresses the key's default value. The length is in bytes
    // and counts the terminating null: "ab" is (2 + 1) * 2 = 6 bytes.
    status = RegSetValueExW(k.get(), name.empty() ? nullptr : win::to_wide(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(status, key);
  }

  std::optional<std::string> get_text(const std::string& key, const std::string& name) override {
    std::wstring k = win::to_wide(key), n = win::to_wide(name);
    DWORD bytes = 0;
    // With no buffer the call only reports the size in bytes. The type filter makes a value that
    // is not REG_SZ fail, so it reads as absent, just like a missing one.
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.empty() ? nullptr : n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // One character more than reported: 6 bytes for "ab" give 3 + 1 = 4 characters, and the byte
    // count is then set again to match the buffer.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.empty() ? nullptr : n.c_str(), RRF_RT_REG_SZ, nullptr,
                     value.data(), &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // Cuts the terminating null and the spare character, which would otherwise become part of the
    // UTF-8 text.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return win::to_utf8(value);
  }

  bool delete_key(const std::string& key) override {
    LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, win::to_wide(key).c_str());
    if (status == ERROR_SUCCESS) return true;
    // A key that is already gone is an answer, not an error; other failures throw, such as a key
    // that still has subkeys.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    fail(status, key);
  }
};

}  // namespace

std::shared_ptr<Registry> current_user_registry() { return std::make_shared<CurrentUserRegistry>(); }

void notify_shell_change() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

std::string system_powershell() {
  // "powershell.exe" in the folders of PATH, in their order; not the
  // program's own or the current folder, which CreateProcessW would try first.
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring folders(size, L'\0');
    // The second call returns the length without the terminating null, so this resize drops it.
    folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), size));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = SearchPathW(folders.c_str(), L"powershell.exe", nullptr, static_cast<DWORD>(found.size()),
                            found.data(), nullptr);
      if (n == 0) break;
      if (n < found.size()) {
        found.resize(n);
        return win::to_utf8(found);
      }
      // When the buffer is too small, n is the size needed with the terminating null, so the next
      // pass has room for the whole path.
      found.resize(n);
    }
  }
  return "powershell";
}

}  // namespace norv::platform
