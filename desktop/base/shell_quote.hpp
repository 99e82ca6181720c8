#pragma once

#include <string>
#include <string_view>

namespace norv {

// One word for a POSIX shell command line: an empty word is '', a word made
// only of ASCII letters, digits and _@%+=:,./- stays as it is, and any other
// word goes in single quotes, each inner single quote written as '"'"'.
[[nodiscard]] std::string shell_quote(std::string_view word);

}  // namespace norv
