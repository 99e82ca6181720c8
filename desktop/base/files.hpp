#pragma once

// Local files: the record of one file to send, the folder walk, collecting
// paths into a flat list, the upload fingerprint, the default transfer title
// and the display form of byte sizes. Everything here may be called from any
// thread; records are never changed after they are made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "platform/mime_table.hpp"
#include "platform/private_file.hpp"
#include "platform/system.hpp"

namespace norv {

inline constexpr const char* FINGERPRINT_ALGORITHM = "sha256-head-tail-1mib";
inline constexpr std::int64_t SAMPLE = 1048576;  // bytes read from each end by fingerprint

// Reasons for a skipped path, shown to the user as "{name} ({reason})".
inline constexpr const char* SKIP_LINK = "kısayol";
inline constexpr const char* SKIP_UNREADABLE = "okunamadı";
inline constexpr const char* SKIP_EMPTY = "boş dosya";

// One file picked for sending; never changed after it is made.
struct LocalFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;   // at least 1
  double modified = 0;     // seconds since the epoch
  std::string id;          // 32 lowercase hex digits
  // Which file was listed under `path`: every open handle must be this file.
  // Unknown (not read from a Windows folder listing, not in a journal of the
  // version before) until a check of the file records it.
  platform::FileIdentity identity;
};

struct Skipped {
  std::string name;
  std::string reason;  // SKIP_LINK, SKIP_UNREADABLE or SKIP_EMPTY
  bool operator==(const Skipped&) const = default;
};

struct Collected {
  std::vector<LocalFile> files;  // in collection order
  std::vector<Skipped> skipped;  // in collection order
};

// A file could not be opened or read.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path no longer leads to the file that was listed: it is a link now, or
// another file (a folder above it swapped for a link, a file renamed into its place).
class FileSwapped : public FileReadError {
 public:
  using FileReadError::FileReadError;
};

// A file could not be opened because the system had no descriptor, handle
// or memory left for it, through no fault of the file: a passing failure,
// tried again like a network one, never taken for a changed file.
class SystemShortage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries below `folder` that are not folders, top-down: in each folder
// its non-folder entries in code-point order of their names, then each
// subfolder's whole tree in the same order. Links to folders are neither
// entered nor yielded; a folder that cannot be listed yields nothing.
[[nodiscard]] std::vector<std::string> walk(const std::string& folder);

// The key under which collect recognises a path: its absolute form with "."
// "..", and doubled separators folded lexically (links not resolved). For
// Windows also in the case in which Windows compares names (upper case by
// its table, not only ASCII) with backslashes. `cwd` joins relative paths.
[[nodiscard]] std::string path_key(const std::string& path, System system, const std::string& cwd);

// Turns given paths (files or folders) into the files to send. Paths whose
// key is in `known` are not collected again. The walk and status reads
// happen here, so never call this under a lock others wait for.
[[nodiscard]] Collected collect(const std::vector<std::string>& paths, const std::vector<std::string>& known = {},
                                System system = running_system());

// The whole content of a small file (settings, the stored session), or
// absent when it cannot be read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// How the files of the data folder that must survive a stop whole are kept
// (the journal, the history of sends, the preferences): the bytes go to
// `temporary`, a private file beside `path`, reach the disk, and one rename
// puts them in place, with the folder synced. A reader meets the old file or
// the new one, never a part. Throws std::filesystem::filesystem_error (the
// temporary file is removed then).
void write_file_whole(const std::filesystem::path& path, const platform::Pieces& produce,
                      const std::filesystem::path& temporary);
void write_file_whole(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& temporary);
// A temporary name beside `path` that no other writer uses ("<name>.<16 hex
// digits>.tmp"), for a file that two windows may write at once.
[[nodiscard]] std::filesystem::path own_temporary(const std::filesystem::path& path);

// The size and modification time of the regular file at `path`, read the way
// collect reads them (a link is not followed); absent when the path is no
// regular file or its status cannot be read.
struct FileStatus {
  std::int64_t size = 0;
  double modified = 0;
  platform::FileIdentity identity;
};
[[nodiscard]] std::optional<FileStatus> file_status(const std::string& path);

// SHA-256 over the size (8 bytes, big-endian), the first SAMPLE bytes and the
// SAMPLE bytes from max(0, size - SAMPLE), as 64 lowercase hex digits.
// Throws FileReadError; FileSwapped when the path is a link or (with a known
// `expected`) the file opened is not that one.
[[nodiscard]] std::string fingerprint(const std::string& path, std::int64_t size,
                                      const platform::FileIdentity& expected = {});

// "Dosya", the one name, or "{first} ve {n} dosya"; at most 200 code points.
[[nodiscard]] std::string quick_title(const std::vector<LocalFile>& files);

// "1023 B", "1 KB", "1.5 KB", "1024.0 KB", ... up to TB.
[[nodiscard]] std::string format_bytes(std::int64_t size);

// The MIME type for the file name's extension from the system's table
// (/etc/mime.types; the registry on Windows), or absent when it has no entry.
[[nodiscard]] std::optional<std::string> mime_type(const LocalFile& file);
[[nodiscard]] std::optional<std::string> mime_type_of_name(const std::string& name);

// 32 lowercase hex digits of a random version-4 UUID.
[[nodiscard]] std::string new_file_id();

}  // namespace norv
