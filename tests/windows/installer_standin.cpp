// A stand-in for norvane.exe in the installer tests: it records how it was
// started in the file NORV_STANDIN_RECORD names (one line per start, and one
// when its window is asked to close), and without arguments it opens a
// top-level window of the program's class that ends on WM_CLOSE, or refuses
// to when NORV_STANDIN_REFUSE_CLOSE is "1" (a send the user keeps going).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void record(const std::wstring& line) {
  const std::wstring path = env(L"NORV_STANDIN_RECORD");
  if (path.empty()) return;
  std::string text(static_cast<std::size_t>(line.size()) * 4 + 1, '\0');
  int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), text.data(),
                              static_cast<int>(text.size()), nullptr, nullptr);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  FILE* f = _wfopen(path.c_str(), L"ab");
  if (!f) return;
  std::fprintf(f, "%s\n", text.c_str());
  std::fclose(f);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      if (env(L"NORV_STANDIN_REFUSE_CLOSE") == L"1") {
        record(L"close refused");
        return 0;
      }
      record(L"closed");
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int) {
  const std::wstring args = command_line ? command_line : L"";
  if (!args.empty()) {
    record(args);
    return 0;
  }
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"NorvaneWindow";
  RegisterClassW(&window_class);
  HWND window = CreateWindowW(L"NorvaneWindow", L"Norvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 400,
                              300, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  record(L"start");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
