/*
 * Spells bytes as hexadecimal text and hashes a whole buffer through one short-lived Sha256.
 */
#include "platform/digest.hpp"

namespace norv::crypto {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0xa7 becomes 'a', then '7'.
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hex();
}

}  // namespace norv::crypto
