#pragma once

// File names and paths are bytes to Linux and macOS. Most are UTF-8, but a
// name from an old archive or from a disk written under another encoding may
// hold any bytes, and the program keeps such a name as it is. What holds only
// UTF-8 (the JSON of the journal, the history and the hand-off message, and
// the page) carries such a text in two forms: one to read, and an escaped
// one that gives the bytes back.

#include <optional>
#include <string>
#include <string_view>

namespace norv {

// Whether `bytes` is UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);

// The text for a person to read: UTF-8 stays as it is; every other byte is
// read as Windows-1254 (Turkish; from 0xA0 on the same as ISO 8859-9), and
// as U+FFFD where that code page has no character.
[[nodiscard]] std::string display_text(std::string_view bytes);

// A UTF-8 text that gives `bytes` back: "%" and every byte that is not part
// of a UTF-8 character become "%" and two upper-case hexadecimal digits;
// everything else stays. "caf\xE9 %1" becomes "caf%E9 %251".
[[nodiscard]] std::string escape_bytes(std::string_view bytes);

// The bytes of an escaped text; absent when a "%" is not followed by two
// hexadecimal digits.
[[nodiscard]] std::optional<std::string> unescape_bytes(std::string_view text);

// The name under which a JSON object keeps the escaped form beside the
// member `key`, which holds the text to read: "pathEscaped" for "path".
[[nodiscard]] inline std::string escaped_key(std::string_view key) { return std::string(key) + "Escaped"; }

}  // namespace norv
