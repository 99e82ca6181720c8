// A stand-in for WebView2Loader.dll: the loader's two exports, for the
// window's start on a system whose runtime is missing or broken (no
// WebView2 runtime runs under Wine). Built in two forms:
//   NORV_STANDIN_NO_RUNTIME  the loader finds no runtime (0x80070002)
//   otherwise                a runtime whose environment cannot be created:
//                            the creation answers through its handler with
//                            0x8007139F, as the real loader does
#include <windows.h>

#include <WebView2.h>

#include <cstring>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
#if defined(NORV_STANDIN_NO_RUNTIME)
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
#else
  static const wchar_t text[] = L"120.0.2210.91";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
  if (!*version) return E_OUTOFMEMORY;
  std::memcpy(*version, text, sizeof text);
  return S_OK;
#endif
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
#if defined(NORV_STANDIN_NO_RUNTIME)
  (void)done;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
#else
  if (done) done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
  return S_OK;
#endif
}
