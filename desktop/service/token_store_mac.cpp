// macOS: the token store over the Keychain's generic passwords.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>

#include "service/secret_store.hpp"

namespace norv {

namespace {

// Builds the macOS token store on Keychain calls. Each operation starts from the same class,
// service and account query, and Core Foundation objects are held in owning pointers, so they are
// released on an early return or a throw as well. A missing item is an ordinary result for reads
// and deletes and leads a write to add one; other failing statuses become exceptions.
struct CfRelease {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using Cf = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

Cf<CFStringRef> cf_string(const std::string& s) {
  return Cf<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                                 static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false));
}

// The dictionary's type callbacks retain what is put in, so the two strings may be released on
// return while the query still holds them.
Cf<CFMutableDictionaryRef> query(const std::string& service, const std::string& account) {
  Cf<CFMutableDictionaryRef> q(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto s = cf_string(service), a = cf_string(account);
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, s.get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, a.get());
  return q;
}

// The text carries just the call's name and the numeric status, so neither account nor token gets
// into it.
[[noreturn]] void fail(const char* call, OSStatus status) {
  throw platform::KeychainError(std::string(call) + " failed with status " + std::to_string(status));
}

class SystemKeychain final : public platform::Keychain {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override {
    auto q = query(service, account);
    CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef found = nullptr;
    OSStatus status = SecItemCopyMatching(q.get(), &found);
    // Takes over the reference that the copy call hands out, before any return or throw; the bytes
    // are copied into the string before it is released.
    Cf<CFTypeRef> owned(found);
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail("SecItemCopyMatching", status);
    auto data = static_cast<CFDataRef>(found);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
  }

  void set_password(const std::string& service, const std::string& account, const std::string& password) override {
    Cf<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(password.data()),
                                    static_cast<CFIndex>(password.size())));
    auto q = query(service, account);
    Cf<CFMutableDictionaryRef> change(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    // Updating comes first because adding an item that already exists fails as a duplicate. A
    // server's first save gets errSecItemNotFound here and adds the item; its second save replaces
    // the data in place.
    OSStatus status = SecItemUpdate(q.get(), change.get());
    if (status == errSecItemNotFound) {
      // The search query becomes the new item's description, so later lookups with the same
      // service and account match it.
      CFDictionarySetValue(q.get(), kSecValueData, data.get());
      status = SecItemAdd(q.get(), nullptr);
      if (status != errSecSuccess) fail("SecItemAdd", status);
      return;
    }
    if (status != errSecSuccess) fail("SecItemUpdate", status);
  }

  bool delete_password(const std::string& service, const std::string& account) override {
    OSStatus status = SecItemDelete(query(service, account).get());
    // False rather than a throw: MacStore::clear_token() deletes two accounts, and either may be
    // absent.
    if (status == errSecItemNotFound) return false;
    if (status != errSecSuccess) fail("SecItemDelete", status);
    return true;
  }
};

}  // namespace

std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir, const std::string& server) {
  // No data protection is passed, since the macOS branch doesn't use it; the folder is still
  // needed to find an old plain token file.
  return make_token_store(System::macos, data_dir, nullptr, std::make_shared<SystemKeychain>(), server);
}

}  // namespace norv
