// Names that are bytes: which texts are UTF-8, how a stray byte reads, and
// the escape that gives the bytes back.

#include <gtest/gtest.h>

#include "light/byte_text.hpp"

namespace norv {
namespace {

// Each row checks one byte string in four ways: whether it is UTF-8, how it is shown, how it is
// escaped, and whether unescaping gives the same bytes back.
TEST(ByteText, TellsUtf8FromOtherBytesAndGivesEveryByteBack) {
  struct Case {
    const char* what;
    std::string bytes;
    bool utf8;
    std::string shown;    // display_text
    std::string escaped;  // escape_bytes
  } cases[] = {
      {"plain", "rapor.pdf", true, "rapor.pdf", "rapor.pdf"},
      {"Turkish letters", "çalışma ğ.txt", true, "çalışma ğ.txt", "çalışma ğ.txt"},
      {"a four-byte character", "klasör 📁", true, "klasör 📁", "klasör 📁"},
      {"a percent sign", "%41 yüzde", true, "%41 yüzde", "%2541 yüzde"},
      {"Latin-1 é", "caf\xE9", false, "café", "caf%E9"},
      {"ISO 8859-9 letters", "\xDE\xFE\xD0\xF0\xDD\xFD", false, "ŞşĞğİı", "%DE%FE%D0%F0%DD%FD"},
      {"Windows-1254 from 0x80", "\x80\x9F", false, "€Ÿ", "%80%9F"},
      {"a byte no code page has", "\x81", false, "\xEF\xBF\xBD", "%81"},
      {"a character cut short", "yar\xC4", false, "yarÄ", "yar%C4"},
      {"an overlong slash", "\xC0\xAF", false, "À¯", "%C0%AF"},
      {"a surrogate", "\xED\xA0\x80", false, "í\xC2\xA0€", "%ED%A0%80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, "ô\xEF\xBF\xBD€€", "%F4%90%80%80"},
      {"control characters stay", "a\tb\x01", true, "a\tb\x01", "a\tb\x01"},
  };
  for (const auto& c : cases) {
    // The row's label names it in a failure, since the bytes themselves may not print.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_utf8(c.bytes), c.utf8);
    // Text that is no UTF-8 is shown byte by byte as Windows-1254, so 0xDE reads as Ş. Bytes
    // without a character there, such as 0x81, become U+FFFD.
    EXPECT_EQ(display_text(c.bytes), c.shown);
    EXPECT_TRUE(is_utf8(display_text(c.bytes)));
    // A percent sign is escaped too: "%41" becomes "%2541". Left alone, it would come back as the
    // letter A.
    EXPECT_EQ(escape_bytes(c.bytes), c.escaped);
    EXPECT_TRUE(is_utf8(escape_bytes(c.bytes)));
    EXPECT_EQ(unescape_bytes(escape_bytes(c.bytes)), c.bytes);
  }
  // Each of these has a percent sign without two hexadecimal digits after it, and that makes the
  // whole text unreadable.
  for (const char* bad : {"%", "%4", "%G1", "a%4x"}) EXPECT_EQ(unescape_bytes(bad), std::nullopt) << bad;
  EXPECT_EQ(unescape_bytes("caf%e9"), "caf\xE9") << "lower-case digits read as well";
}

}  // namespace
}  // namespace norv
