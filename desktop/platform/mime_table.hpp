#pragma once

// The system's table of MIME types by file extension, in the mime.types form
// that Linux and macOS keep in /etc/mime.types.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norv {

// Reads a table in the mime.types form ("type ext ext ...", "#" comments)
// into lowercase extension → type; a later line wins for an extension.
using MimeTable = std::vector<std::pair<std::string, std::string>>;  // sorted by extension
[[nodiscard]] MimeTable parse_mime_table(const std::string& text);
[[nodiscard]] std::optional<std::string> lookup_mime(const MimeTable& table, const std::string& name);

// The extension of a file name in lower case, without its dot; empty when the
// name has none (a leading dot does not start one).
[[nodiscard]] std::string mime_extension(const std::string& name);

}  // namespace norv
