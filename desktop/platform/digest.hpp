#pragma once

// SHA-256 and secure random bytes from the system's cryptography: OpenSSL's
// libcrypto on Linux and macOS (digest_posix.cpp), CNG on Windows
// (digest_win.cpp).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace norv::crypto {

// SHA-256 fed piece by piece; hex() finishes it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lower-case hexadecimal digits. Call once.
  [[nodiscard]] std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::string sha256_hex(std::string_view data);

// Fills `out` with cryptographically secure random bytes; throws
// std::runtime_error when the system has none to give.
void random_bytes(void* out, std::size_t size);

// Lower-case hexadecimal digits of the bytes.
[[nodiscard]] std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace norv::crypto
