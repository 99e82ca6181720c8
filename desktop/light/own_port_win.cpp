// Windows: the note of this user's own hand-off port, in the data folder
// (%APPDATA%\Norvane, which only this user may write).
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "light/own_port.hpp"

namespace norv::own_port {

namespace fs = std::filesystem;

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_handle(const fs::path& file, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace

fs::path data_folder() {
  if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) return fs::path(appdata) / L"Norvane";
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) {
    return fs::path(profile) / L"AppData" / L"Roaming" / L"Norvane";
  }
  return {};
}

std::optional<std::string> read_text(const fs::path& file) {
  Handle h = open_handle(file, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  char buf[32];
  DWORD n = 0;
  if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
  return std::string(buf, n);
}

bool create_with(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Written under a name of this process's own, then moved to its place
  // without replacing: the move fails when the file exists.
  fs::path temp = file;
  temp += L"." + std::to_wstring(GetCurrentProcessId());
  bool written = false;
  {
    Handle h = open_handle(temp, GENERIC_WRITE, CREATE_ALWAYS);
    if (!h) return false;
    DWORD n = 0;
    written = WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  }
  bool made = written && MoveFileExW(temp.c_str(), file.c_str(), 0) != 0;
  if (!made) DeleteFileW(temp.c_str());
  return made;
}

void remove(const fs::path& file) { DeleteFileW(file.c_str()); }

}  // namespace norv::own_port
