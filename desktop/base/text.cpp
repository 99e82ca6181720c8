/*
 * Counting, cutting, trimming and lowering walk a text through decode(), which reports how many
 * bytes to advance. A byte that fits no sequence counts as one character, so a walk moves on even
 * over malformed text. The path and number helpers look at single bytes instead. No state is kept
 * between calls.
 */
#include "base/text.hpp"

#include <cmath>
#include <limits>

namespace norv::txt {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point at `s[i]` and its byte length; a byte that starts no valid
// sequence is taken alone, as itself.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC4 >> 5 is 6, so two bytes. Continuation bytes and
  // 0xF8 upward give 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is taken as one byte, so the reads below stay inside
  // it.
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return c;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (!continuation(b)) {
      length = 1;
      return c;
    }
    // For the bytes C4 B0 the lead leaves 4, and (4 << 6) | 0x30 gives 0x130.
    cp = (cp << 6) | (b & 0x3F);
  }
  length = n;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The lower-case letter of a capital, or the code point itself.
char32_t lower_of(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    // Capital and small letter alternate here with the capital even, as 0x11E to 0x11F. 0x130 and
    // 0x131 are left out because they are not such a pair.
    if ((cp <= 0x12F || (cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) && cp % 2 == 0) return cp + 1;
    // In these two runs the capital is the odd one: 0x179 becomes 0x17A.
    if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && cp % 2 == 1) return cp + 1;
    if (cp == 0x178) return 0xFF;
    return cp;
  }
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  return cp;
}

}  // namespace

std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // Invalid UTF-8 inside the value is replaced, where dump's default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    decode(s, i, n);
    ++count;
  }
  return count;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // The index advances by whole decoded lengths, so the cut falls between characters; a text
  // shorter than n comes back whole.
  for (std::size_t count = 0, len = 0; i < s.size() && count < n; i += len, ++count) decode(s, i, len);
  return std::string(s.substr(0, i));
}

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::size_t n = 0;
  return is_space(decode(s, i, n)) ? n : 0;
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  while (std::size_t n = space_at(s, b)) b += n;
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t start = e - 1;
    while (start > b && continuation(static_cast<unsigned char>(s[start])) && e - start < 4) --start;
    std::size_t n = space_at(s, start);
    // The space must end exactly at e. In a space followed by a stray 0x80, start lands on the
    // space, which ends one byte short of e, so trimming stops and the stray byte is kept.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    char32_t cp = decode(s, i, n);
    if (cp == 0x130) {  // İ: "i" and the combining dot above
      out += "i\xCC\x87";
    } else if (n == 1 && cp >= 0x80) {
      // Going through encode() would turn a lone 0xC4 into the two bytes of ä.
      out += s[i];  // a stray byte stays as it was
    } else {
      encode(lower_of(cp), out);
    }
  }
  return out;
}

std::string path_segment(std::string_view id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within HEX; ğ, the bytes C4 9F, becomes %C4%9F.
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  // Dots pass the loop unescaped, but a whole segment of one or two dots means a directory step in
  // a path.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::optional<long long> whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Rejects infinities, NaN and magnitudes too large for the cast; a value such as -2.9 is
    // already -2 here.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  // At most fifteen digits, leading zeros included, so n cannot overflow below. A blank text or a
  // lone sign ends here too.
  if (b == e || e - b > 15) return std::nullopt;
  long long n = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

}  // namespace norv::txt
