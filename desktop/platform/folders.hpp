#pragma once

// The file-system calls under collect and fingerprint (base/files.hpp): statuses
// that never follow a final link, folder listings, reads at an offset, the
// system's MIME table. Paths are UTF-8 text; the Windows binding turns them
// into wide "\\?\" paths, so names outside the ANSI code page and paths over
// 260 characters work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norv::platform {

// Which file an entry is, whatever its name: device and inode (Windows: the
// volume's serial number and the file index). Zero when it was not read.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  [[nodiscard]] bool known() const { return device != 0 || inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// What collect keeps of an entry's status.
struct EntryStatus {
  bool read = false;     // false: `absent` tells whether it was missing or unreadable
  bool absent = false;   // nothing at the path (or a parent is not a folder)
  bool link = false;     // a symbolic link (a junction on Windows), not followed
  bool folder = false;
  bool regular = false;  // a regular file
  std::int64_t size = 0;
  double modified = 0;   // seconds since the epoch
  FileIdentity identity;  // not read from a Windows folder listing
};

// The status of `path` itself; a final link is not followed.
[[nodiscard]] EntryStatus path_status(const std::string& path);

struct FolderEntry {
  std::string name;
  bool folder = false;  // a real folder: links to folders are not
};

// One folder's entries ("." and ".." left out), in no particular order, and
// the open folder that statuses are read through; absent when the folder
// cannot be listed (or is a link).
struct FolderContents {
  std::vector<FolderEntry> entries;
  std::shared_ptr<const void> handle;
};
[[nodiscard]] std::optional<FolderContents> list_folder(const std::string& folder);

// The status of the entry `name` of a listed folder, read through its handle.
// Any thread may call it while the handle is held.
[[nodiscard]] EntryStatus status_in(const void* handle, const std::string& name);

// A file opened for reading; reads at an offset without moving a shared
// position, so one file may be read by several threads. A link in the path's
// last component is never followed: a file that was swapped for a link after
// it was listed does not open (a swapped folder above it shows in `status`'s
// identity, which then is another file's).
class ReadOnlyFile {
 public:
  // Throws std::system_error when the file cannot be opened or is a link.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  // Bytes read (0 at the end); throws std::system_error on failure.
  std::size_t read_at(std::int64_t offset, char* buffer, std::size_t size);
  // The status of the open file itself, identity included; throws std::system_error.
  [[nodiscard]] EntryStatus status() const;

 private:
  std::intptr_t handle_;
};

// Whether a failed open or read of a file (ReadOnlyFile's std::system_error)
// came from a passing shortage of the system's: no descriptor, handle or
// memory left for it. Such a failure says nothing about the file.
[[nodiscard]] bool is_resource_shortage(const std::error_code& error);

// The MIME type of a lower-case file extension (without its dot) in the
// system's table (/etc/mime.types; the registry's "Content Type" on Windows).
[[nodiscard]] std::optional<std::string> system_mime_type(const std::string& extension);

// A name or path in the case in which Windows compares file names: every
// character upper-cased by the system's table (Windows' own on Windows), so
// "ŞEY.TXT" and "şey.txt" agree; Turkish dotless ı and dotted İ keep their
// forms, as they do there. Used for the list's keys of Windows paths.
[[nodiscard]] std::string windows_name_case(std::string_view name);

}  // namespace norv::platform
