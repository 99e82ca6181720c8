// The window's start without a usable WebView2 runtime, with the real
// program under Wine: no loader beside it, a loader that finds no runtime,
// and a runtime whose environment cannot be created. The test reads the
// message box the program shows, answers it as a user would, and checks the
// exit status and that the program's window never opened where it must not.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "light/utf8_path.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "test_process.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::windows_of;

// Every text of a dialog's static controls, one after another.
std::string dialog_text(HWND dialog) {
  std::wstring text;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t name[32] = {};
        GetClassNameW(child, name, 32);
        if (_wcsicmp(name, L"Static") == 0) {
          wchar_t buffer[1024] = {};
          GetWindowTextW(child, buffer, 1024);
          *reinterpret_cast<std::wstring*>(data) += buffer;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return win::to_utf8(text);
}

std::string title_of(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetWindowTextW(hwnd, buffer, 256);
  return win::to_utf8(buffer);
}

const std::string DOWNLOAD_TEXT =
    "Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda bulunamadı.";
const std::string DOWNLOAD_QUESTION = "İndirme sayfası açılsın mı? Kurduktan sonra Norvane'yu yeniden açın.";

struct Case {
  const char* name;
  const char* loader;  // the stand-in copied as WebView2Loader.dll; none when null
  std::vector<std::string> texts;
  int button;
  DWORD status;
  bool window_may_open;
};

TEST(WindowStart, WithoutAUsableRuntimeTheUserIsToldAndNoWindowStays) {
  const std::vector<Case> cases = {
      {"no loader beside the program", nullptr, {DOWNLOAD_TEXT, DOWNLOAD_QUESTION}, IDNO, 0, false},
      {"a loader that finds no runtime", "standin_no_runtime.dll", {DOWNLOAD_TEXT, DOWNLOAD_QUESTION}, IDNO, 0, false},
      {"a runtime whose environment fails", "standin_no_environment.dll",
       {"Norvane penceresi açılamadı: WebView2 ortamı oluşturulamadı (hata 0x8007139F)."}, IDOK, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path here = executable_dir();
    for (const char* file : {"norvane_probe.exe", "norvane_window.dll"}) fs::copy_file(here / file, tmp.path() / file);
    if (c.loader) fs::copy_file(here / c.loader, tmp.path() / "WebView2Loader.dll");
    // The program's data (its log among them) stays in the sandbox.
    fs::create_directories(tmp.path() / "AppData");
    const std::wstring data = tmp.path().wstring() + L"\\AppData";
    std::wstring command = L"\"" + (tmp.path() / "norvane_probe.exe").wstring() + L"\"";
    std::wstring environment;
    for (const wchar_t* name : {L"APPDATA", L"LOCALAPPDATA"}) environment += std::wstring(name) + L"=" + data + L'\0';
    for (const wchar_t* name : {L"SystemRoot", L"WINDIR", L"TEMP", L"TMP", L"PATH", L"USERPROFILE", L"WINEPREFIX"}) {
      wchar_t value[4096];
      const DWORD n = GetEnvironmentVariableW(name, value, 4096);
      if (n > 0 && n < 4096) environment += std::wstring(name) + L"=" + value + L'\0';
    }
    environment += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Process process;
    // Started in the build's folder on drive Z:, where the development
    // build's page lies under the same path as on Linux.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                               environment.data(), here.wstring().c_str(), &startup, &process.info));
    const DWORD pid = process.info.dwProcessId;

    bool window_opened = false;
    HWND box = nullptr;
    ASSERT_TRUE(test::wait_for(
        [&] {
          if (!windows_of(pid, L"NorvaneWindow").empty()) window_opened = true;
          // A box counts once its texts are in it.
          for (HWND candidate : windows_of(pid, L"#32770")) {
            if (!title_of(candidate).empty() && !dialog_text(candidate).empty()) box = candidate;
          }
          return box != nullptr || WaitForSingleObject(process.info.hProcess, 0) == WAIT_OBJECT_0;
        },
        std::chrono::seconds(60)));
    ASSERT_NE(box, nullptr) << "the program ended without a message";
    EXPECT_EQ(title_of(box), "Norvane");
    const std::string text = dialog_text(box);
    for (const auto& expected : c.texts) EXPECT_NE(text.find(expected), std::string::npos) << text;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);

    ASSERT_EQ(WaitForSingleObject(process.info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(process.info.hProcess, &status);
    EXPECT_EQ(status, c.status);
    if (!c.window_may_open) {
      EXPECT_FALSE(window_opened);
    }
  }
}

}  // namespace
}  // namespace norv
