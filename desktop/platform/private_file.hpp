#pragma once

#include <filesystem>
#include <string_view>

namespace norv::platform {

// Writes `bytes` to `path`, opened for writing only, created with the
// permission bits 0600 when new and truncated when it exists, then closed.
// Throws std::filesystem::filesystem_error.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the end of the existing file `path` and makes them reach
// the disk before it returns. Throws std::filesystem::filesystem_error (also
// when the file does not exist).
void append_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norv::platform
