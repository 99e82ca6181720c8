#pragma once

// The few cryptographic pieces the program needs, over OpenSSL's libcrypto:
// an incremental SHA-256, strict standard Base64, and Ed25519 verification.
// Nothing here signs: private keys never reach the program.

#include <memory>
#include <optional>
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

// Standard Base64 (RFC 4648 section 4) with padding.
[[nodiscard]] std::string encode_base64(std::string_view bytes);
// Strict standard Base64: only A–Z, a–z, 0–9, "+" and "/", then exactly the
// padding that the length requires; the length a multiple of four and the
// unused bits of the last group zero. Anything else (white space included)
// gives absent.
[[nodiscard]] std::optional<std::string> decode_base64_strict(std::string_view text);

// Pure Ed25519 (RFC 8032): true when `signature` (64 bytes) is `public_key`'s
// (32 bytes) signature over exactly `message`. Wrong lengths give false.
[[nodiscard]] bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace norv::crypto
