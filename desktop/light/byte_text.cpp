/*
 * Tells UTF-8 from other bytes and gives arbitrary bytes two text forms. character_at() is the one
 * judge of what counts as a character, and checking, display and escaping all step through their
 * input with it. display_text() reads the bytes that fail as Windows-1254 and cannot be undone,
 * while escape_bytes() writes them as %XX, which unescape_bytes() turns back.
 */
#include "light/byte_text.hpp"

#include <cstdint>

namespace norv {

namespace {

// The length of the UTF-8 character at `at`, or 0 when the bytes there are none.
std::size_t character_at(std::string_view s, std::size_t at) {
  // Reading past the end gives 0, which is no continuation byte, so a character cut off by the end
  // fails without separate length checks.
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto continues = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return continues(at + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(at + 1);
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate, U+D800 to U+DFFF.
    const bool ok = (lead == 0xE0 ? second >= 0xA0 && second <= 0xBF
                                  : lead == 0xED ? second >= 0x80 && second <= 0x9F : continues(at + 1));
    return ok && continues(at + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(at + 1);
    // The same for four bytes: 0xF0 rules out overlong forms, and 0xF4 stops at U+10FFFF.
    const bool ok = (lead == 0xF0 ? second >= 0x90 && second <= 0xBF
                                  : lead == 0xF4 ? second >= 0x80 && second <= 0x8F : continues(at + 1));
    return ok && continues(at + 2) && continues(at + 3) ? 4 : 0;
  }
  return 0;
}

// Three bytes are enough, because cp1254() gives nothing above 0xFFFD. For 0x011E the result is C4
// 9E.
void put_code_point(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Windows-1254 from 0x80 to 0x9F; 0 where it has no character.
constexpr std::uint16_t CP1254_HIGH_CONTROLS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0,      0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0,      0x0178};

std::uint32_t cp1254(unsigned char b) {
  // 0x80 gives 0x20AC, while 0x81 has a zero entry and becomes the replacement character U+FFFD.
  if (b < 0xA0) return CP1254_HIGH_CONTROLS[b - 0x80] != 0 ? CP1254_HIGH_CONTROLS[b - 0x80] : 0xFFFD;
  switch (b) {  // where ISO 8859-9 leaves Latin-1 for the Turkish letters
    case 0xD0: return 0x011E;  // Ğ
    case 0xDD: return 0x0130;  // İ
    case 0xDE: return 0x015E;  // Ş
    case 0xF0: return 0x011F;  // ğ
    case 0xFD: return 0x0131;  // ı
    case 0xFE: return 0x015F;  // ş
    default: return b;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = character_at(bytes, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string display_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    if (const std::size_t n = character_at(bytes, at)) {
      out.append(bytes, at, n);
      at += n;
    } else {
      // The byte DE before an "a" starts no character and shows as Ş, just as the valid pair C5 9E
      // does, so different inputs can look alike.
      put_code_point(out, cp1254(static_cast<unsigned char>(bytes[at])));
      ++at;
    }
  }
  return out;
}

std::string escape_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = character_at(bytes, at);
    // A literal "%" is escaped too, so each "%" in the result starts an escape and the way back is
    // exact: a, %, FF becomes a%25%FF.
    if (n != 0 && bytes[at] != '%') {
      out.append(bytes, at, n);
      at += n;
    } else {
      const auto b = static_cast<unsigned char>(bytes[at]);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
      ++at;
    }
  }
  return out;
}

std::optional<std::string> unescape_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    if (at + 2 >= text.size()) return std::nullopt;  // fewer than two characters follow
    const int high = hex_value(text[at + 1]), low = hex_value(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // FF gives 15 * 16 + 15 = 255. The decoded bytes need not be UTF-8.
    out += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return out;
}

}  // namespace norv
