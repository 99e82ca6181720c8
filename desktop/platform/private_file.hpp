#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace norv::platform {

// Writes `bytes` to `path`, opened for writing only, created with the
// permission bits 0600 when new and truncated when it exists, then closed.
// Throws std::filesystem::filesystem_error.
// The bytes reach the disk before it returns (on macOS F_FULLFSYNC, past
// the drive's own cache).
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of a file handed over piece by piece: `produce` calls `put` with
// each piece in order, so that a large file is never whole in memory.
using Put = std::function<void(std::string_view)>;
using Pieces = std::function<void(const Put& put)>;
// As above, with the bytes that `produce` puts.
void write_private_file(const std::filesystem::path& path, const Pieces& produce);

// Makes the folder's own entries durable: a rename into it or a removal from
// it survives a power cut. Throws std::filesystem::filesystem_error. On
// Windows nothing: NTFS keeps a folder's entries in its own journal.
void sync_folder(const std::filesystem::path& folder);

// Appends `bytes` to the end of the existing file `path`. With `durable`
// they reach the disk before it returns; without, they are with the system
// (a stop of the program keeps them, a power cut may not). Throws
// std::filesystem::filesystem_error (also when the file does not exist).
void append_private_file(const std::filesystem::path& path, std::string_view bytes, bool durable = true);

}  // namespace norv::platform
