/*
 * Reads folders, statuses and file bytes through POSIX calls, with a MIME lookup and an
 * upper-casing routine beside them. Statuses by path, by folder entry and by open file all pass
 * through entry_status, so their fields and identities can be compared. list_folder hands its open
 * directory on as the handle, and status_in resolves names against that descriptor, so it keeps
 * reading the same folder even after a rename.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/mime_table.hpp"
#include "platform/folders.hpp"

namespace norv::platform {

namespace {

double mtime_of(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  // Seconds plus the nanosecond part as a fraction: 5 s and 500000000 ns give 5.5.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `rc` and `err` are the read's result and errno.
EntryStatus entry_status(int rc, int err, const struct stat& st) {
  EntryStatus s;
  if (rc != 0) {
    // Other errors, such as EACCES, leave both `read` and `absent` false, which means unreadable.
    s.absent = err == ENOENT || err == ENOTDIR;
    return s;
  }
  s.read = true;
  s.link = S_ISLNK(st.st_mode);
  s.folder = S_ISDIR(st.st_mode);
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified = mtime_of(st);
  s.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return s;
}

}  // namespace

EntryStatus path_status(const std::string& path) {
  struct stat st {};
  int rc = lstat(path.c_str(), &st);
  // errno means something only after a failure, so a success passes 0.
  return entry_status(rc, rc == 0 ? 0 : errno, st);
}

std::optional<FolderContents> list_folder(const std::string& folder) {
  // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or a plain file.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = fdopendir(fd);
  if (!d) {
    // A failed fdopendir leaves the descriptor with the caller; after a success closedir closes
    // it.
    close(fd);
    return std::nullopt;
  }
  std::shared_ptr<DIR> dir(d, closedir);
  FolderContents out;
  while (dirent* e = readdir(dir.get())) {
    const char* n = e->d_name;
    // Skips exactly "." and ".."; names such as ".x" or "..a" are kept.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not report entry types, so the entry's own status decides; if that
    // fails, it counts as no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.push_back({n, folder});
  }
  // The converted pointer keeps closedir as its deleter, so the directory stays open until the
  // last holder lets go.
  out.handle = std::move(dir);
  return out;
}

// The handle must be one from list_folder, since it is cast back to a DIR.
EntryStatus status_in(const void* handle, const std::string& name) {
  struct stat st {};
  int rc = fstatat(dirfd(static_cast<DIR*>(const_cast<void*>(handle))), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return entry_status(rc, rc == 0 ? 0 : errno, st);
}

// O_NOFOLLOW: a final link fails with ELOOP instead of opening its target.
// O_NONBLOCK: a FIFO put in the file's place does not hold the open up.
ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : handle_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
  // The destructor does not run after this throw, so the invalid descriptor is never closed.
  if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
}

EntryStatus ReadOnlyFile::status() const {
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the status");
  return entry_status(0, 0, st);
}

ReadOnlyFile::~ReadOnlyFile() { close(static_cast<int>(handle_)); }

std::size_t ReadOnlyFile::read_at(std::int64_t offset, char* buffer, std::size_t size) {
  for (;;) {
    // pread takes its own offset and may return fewer bytes than asked, even before the end of the
    // file.
    ssize_t n = pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read");
  }
}

std::optional<std::string> system_mime_type(const std::string& extension) {
  // Loaded once; never changed afterwards.
  static const MimeTable table = [] {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    std::ostringstream text;
    // If the file cannot be opened, the text stays empty and an empty table's text is parsed.
    text << in.rdbuf();
    return parse_mime_table(text.str());
  }();
  return lookup_mime(table, "file." + extension);
}

// Away from Windows (where keys of Windows paths are made only for tests):
// the C library's simple upper case, per UTF-16 code unit as Windows maps,
// leaving ı and ſ as Windows' table does. Invalid UTF-8 stays as it is.
std::string windows_name_case(std::string_view name) {
  // Made once and kept for the whole run; if the locale is missing, only a to z are upper-cased.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    // The lead byte tells the sequence's length: 0xc5 >> 5 is 6, so 2 bytes. A stray continuation
    // byte gives 0 and is copied alone.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > name.size()) {
      out.push_back(name[i++]);
      continue;
    }
    // Keeps the lead byte's payload, then adds six bits per following byte: 0xc5 0x9f (ş) gives 5,
    // then 0x15f.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
    char32_t up = cp;
    if (cp < 0x80) {
      up = (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    } else if (cp <= 0xffff && cp != 0x131 && cp != 0x17f && utf8) {
      up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
      // The encoder below writes at most three bytes, so a result above 0xffff is dropped.
      if (up > 0xffff) up = cp;
    }
    if (up == cp) {
      out.append(name.substr(i, len));
    } else if (up < 0x80) {
      out.push_back(static_cast<char>(up));
    } else if (up < 0x800) {
      // Ş is 0x15e and goes out as 0xc5 0x9e. The length is chosen from the new character, as it
      // may differ from the old one's.
      out.push_back(static_cast<char>(0xc0 | (up >> 6)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (up >> 12)));
      out.push_back(static_cast<char>(0x80 | ((up >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3f)));
    }
    i += len;
  }
  return out;
}

bool is_resource_shortage(const std::error_code& error) {
  // Comparing with std::errc matches by meaning, so errno values in the generic or system category
  // both work.
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::not_enough_memory || error == std::errc::no_buffer_space;
}

}  // namespace norv::platform
