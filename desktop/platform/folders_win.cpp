// Windows: statuses, listings and reads through the wide file calls, so that
// every name works whatever the ANSI code page is, and "\\?\" paths past 260
// characters. A symbolic link or a junction is a link; other reparse points
// (cloud placeholders, deduplicated files) are the files or folders they stand for.
#include <windows.h>

#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/folders.hpp"
#include "platform/wide.hpp"

namespace norv::platform {

namespace {

constexpr ULONGLONG EPOCH_DIFFERENCE = 116444736000000000ULL;  // 1601 to 1970 in 100 ns

double seconds_since_epoch(FILETIME t) {
  ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<double>(ticks) - static_cast<double>(EPOCH_DIFFERENCE)) / 1e7;
}

bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool is_absence(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_PATHNAME || error == ERROR_DIRECTORY;
}

EntryStatus status_of(DWORD attributes, DWORD reparse_tag, DWORD size_high, DWORD size_low, FILETIME written) {
  EntryStatus s;
  s.read = true;
  s.link = is_link(attributes, reparse_tag);
  s.folder = !s.link && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  // Devices never show up in a listing; everything else that is neither a
  // link nor a folder is a regular file.
  s.regular = !s.link && !s.folder && !(attributes & FILE_ATTRIBUTE_DEVICE);
  s.size = static_cast<std::int64_t>((static_cast<ULONGLONG>(size_high) << 32) | size_low);
  s.modified = seconds_since_epoch(written);
  return s;
}

EntryStatus failed(DWORD error) {
  EntryStatus s;
  s.absent = is_absence(error);
  return s;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

struct FindClose_ {
  void operator()(HANDLE h) const { FindClose(h); }
};

HANDLE open_for_reading(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// The status of an open handle, its identity included.
EntryStatus handle_status(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return failed(GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return failed(GetLastError());
  }
  EntryStatus s = status_of(info.dwFileAttributes, tag.ReparseTag, info.nFileSizeHigh, info.nFileSizeLow,
                            info.ftLastWriteTime);
  if (GetFileType(h) != FILE_TYPE_DISK) s.regular = false;
  s.identity = FileIdentity{info.dwVolumeSerialNumber,
                            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return s;
}

// A listed folder keeps the statuses that the listing gave.
using Statuses = std::unordered_map<std::string, EntryStatus>;

}  // namespace

EntryStatus path_status(const std::string& path) {
  // Opening with FILE_FLAG_OPEN_REPARSE_POINT reads a link itself; no access
  // to the content is asked for, so a locked file still gives its status.
  Handle h(CreateFileW(win::native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return failed(GetLastError());
  return handle_status(h.get());
}

std::optional<FolderContents> list_folder(const std::string& folder) {
  EntryStatus self = path_status(folder);
  if (!self.read || !self.folder) return std::nullopt;
  std::wstring pattern = win::native_path(folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE raw = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  std::unique_ptr<void, FindClose_> find(raw);
  FolderContents out;
  auto statuses = std::make_shared<Statuses>();
  do {
    std::wstring_view n = data.cFileName;
    if (n == L"." || n == L"..") continue;
    std::string name = win::to_utf8(n);
    EntryStatus s = status_of(data.dwFileAttributes, data.dwReserved0, data.nFileSizeHigh, data.nFileSizeLow,
                              data.ftLastWriteTime);
    out.entries.push_back({name, s.folder});
    statuses->emplace(std::move(name), s);
  } while (FindNextFileW(find.get(), &data));
  // Only ERROR_NO_MORE_FILES ends a listing; any other error (a network
  // share gone, a disk error) midway makes the folder unreadable rather
  // than shorter.
  if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
  out.handle = std::move(statuses);
  return out;
}

EntryStatus status_in(const void* handle, const std::string& name) {
  const auto& statuses = *static_cast<const Statuses*>(handle);
  auto it = statuses.find(name);
  return it == statuses.end() ? failed(ERROR_FILE_NOT_FOUND) : it->second;
}

// The path is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT): a symbolic
// link or a junction is refused rather than followed. Any other reparse point
// (a cloud placeholder, a deduplicated file) stands for its file and is
// opened again the usual way, which must give the same file.
ReadOnlyFile::ReadOnlyFile(const std::string& path) : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
  const std::wstring wide = win::native_path(path);
  auto fail = [&](DWORD error) {
    throw std::system_error(static_cast<int>(error), std::system_category(), "cannot open " + path);
  };
  Handle itself(open_for_reading(wide, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!itself.valid()) fail(GetLastError());
  EntryStatus s = handle_status(itself.get());
  if (!s.read) fail(ERROR_CANT_ACCESS_FILE);
  if (s.link) fail(ERROR_CANT_ACCESS_FILE);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(itself.get(), &info)) fail(GetLastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    handle_ = reinterpret_cast<std::intptr_t>(itself.release());
    return;
  }
  Handle target(open_for_reading(wide, 0));
  if (!target.valid()) fail(GetLastError());
  EntryStatus t = handle_status(target.get());
  if (!t.read || t.identity != s.identity) fail(ERROR_CANT_ACCESS_FILE);
  handle_ = reinterpret_cast<std::intptr_t>(target.release());
}

EntryStatus ReadOnlyFile::status() const {
  EntryStatus s = handle_status(reinterpret_cast<HANDLE>(handle_));
  if (!s.read) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot read the status");
  return s;
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t ReadOnlyFile::read_at(std::int64_t offset, char* buffer, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<ULONGLONG>(offset) & 0xffffffffULL);
  at.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(offset) >> 32);
  DWORD got = 0;
  auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, &at)) {
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw std::system_error(static_cast<int>(error), std::system_category(), "cannot read");
  }
  return got;
}

std::optional<std::string> system_mime_type(const std::string& extension) {
  // The value "Content Type" of the key ".ext" among the classes: the user's
  // own (HKCU\Software\Classes) first, then the machine's, as HKEY_CLASSES_ROOT
  // merges them.
  const std::wstring key = L"Software\\Classes\\." + win::to_wide(extension);
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD bytes = 0;
    if (RegGetValueW(root, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
      continue;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
      continue;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (!value.empty()) return win::to_utf8(value);
  }
  return std::nullopt;
}

bool is_resource_shortage(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    switch (error.value()) {
      case ERROR_TOO_MANY_OPEN_FILES:
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_NO_SYSTEM_RESOURCES:
        return true;
      default:
        return false;
    }
  }
  return error == std::errc::too_many_files_open || error == std::errc::not_enough_memory;
}

}  // namespace norv::platform

namespace norv::platform {

std::string windows_name_case(std::string_view name) {
  std::wstring wide = win::to_wide(name);
  if (wide.empty()) return {};
  std::wstring upper(wide.size(), L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                        upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::string(name);
  upper.resize(static_cast<std::size_t>(n));
  return win::to_utf8(upper);
}

}  // namespace norv::platform
