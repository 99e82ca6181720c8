#pragma once

// The few cryptographic pieces the program needs, over OpenSSL's libcrypto:
// strict standard Base64 and Ed25519 verification; the incremental SHA-256
// and random bytes of platform/digest.hpp.
// Nothing here signs: private keys never reach the program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/digest.hpp"

namespace norv::crypto {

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
