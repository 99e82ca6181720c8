// Windows: the token store over CryptProtectData / CryptUnprotectData.
#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "service/secret_store.hpp"

namespace norv {

namespace {

// The crypt calls allocate their output with LocalAlloc, so the buffer must go back through
// LocalFree; delete would hit the wrong heap.
struct LocalFreeDeleter {
  void operator()(BYTE* p) const { LocalFree(p); }
};

// The blob borrows the view's bytes, so the view must outlive the call that uses it. DATA_BLOB has
// no const form, hence the const_cast.
DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

class Dpapi final : public platform::DataProtection {
 public:
  std::optional<std::string> protect(std::string_view data, std::string_view entropy) override {
    DATA_BLOB in = blob_of(data), extra = blob_of(entropy), out{};
    // With UI forbidden the call fails instead of showing a prompt, and a failure becomes an
    // absent result.
    if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return std::nullopt;
    // Owned before the string is built, so the buffer is freed even if that allocation throws.
    std::unique_ptr<BYTE, LocalFreeDeleter> owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
  std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) override {
    DATA_BLOB in = blob_of(blob), extra = blob_of(entropy), out{};
    // Succeeds only with the same entropy bytes that protect was given.
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return std::nullopt;
    }
    std::unique_ptr<BYTE, LocalFreeDeleter> owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
};

}  // namespace

std::shared_ptr<platform::DataProtection> platform::system_data_protection() { return std::make_shared<Dpapi>(); }

std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir, const std::string& server) {
  return make_token_store(System::windows, data_dir, platform::system_data_protection(), nullptr, server);
}

}  // namespace norv
