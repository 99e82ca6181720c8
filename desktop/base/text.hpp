#pragma once

// Small helpers for texts and values that come from the page or the service:
// UTF-8 code points, white space, lower case, path segments and whole numbers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norv::txt {

// A bridge value as text: a text as it is, null as "", anything else as its JSON form.
[[nodiscard]] std::string as_text(const nlohmann::json& value);

// The number of code points of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view s);

// The first `n` code points (not bytes) of a UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view s, std::size_t n);

// The byte length of the white-space character at `s[i]` (ASCII white space
// and the Unicode space separators, line and paragraph separators, U+0085),
// 0 when there is none.
[[nodiscard]] std::size_t space_at(std::string_view s, std::size_t i);

// The text without white space at both ends.
[[nodiscard]] std::string trim(std::string_view s);

// The text in lower case: ASCII, Latin-1, Latin Extended-A (İ becomes "i̇"),
// Greek and Cyrillic capitals; every other character stays as it is.
[[nodiscard]] std::string lower(std::string_view s);

// The id as one path segment: every byte but the unreserved ones escaped,
// so that no id can reach another path or add a query.
[[nodiscard]] std::string path_segment(std::string_view id);

// A whole number from what the page sent: a number truncated toward zero, or
// a text spelling a decimal whole number with blanks around it; absent for
// anything else.
[[nodiscard]] std::optional<long long> whole_number(const nlohmann::json& value);

}  // namespace norv::txt
