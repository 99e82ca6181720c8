// The window DLL's entry (norvane_window.dll beside norvane.exe), loaded by
// main only when this process opens the window. The run itself
// (window_run.hpp) lives in the core library; this file supplies the
// WebView2 window and the runtime check with the loader's own answer, tells
// the user when the runtime fails to start, and ends the process.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/webview2.hpp"
#include "app/webview2_platform.hpp"
#include "app/window_run.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"
#include "window/win_window.hpp"

extern "C" __declspec(dllexport) int norv_run_window(const char* const* paths, int count, std::uintptr_t listener,
                                                      int port_foreign) {
  std::vector<std::string> list(paths, paths + count);
  norv::WindowRunOptions options;
  options.port_foreign = port_foreign != 0;
  // The registry may not list a runtime installed for this user alone: the
  // loader is asked as well.
  options.ensure_webview2 = [] {
    return norv::ensure_webview2(norv::System::windows, norv::platform_registry_reader(),
                                 [] { return norv::webview2_loader_version(); }, norv::platform_message_box(),
                                 norv::system_url_opener());
  };
  options.create_window = [](const norv::WindowOptions& window_options, norv::BridgeCall call) {
    try {
      return std::shared_ptr<norv::Window>(norv::create_win_window(window_options, std::move(call)));
    } catch (const norv::WebViewStartError& e) {
      // The run logs the failure with its HRESULT and ends with status 1.
      norv::platform_message_box()("Norvane", e.what(), norv::MB_OK_ERROR);
      throw;
    } catch (const std::exception&) {
      norv::platform_message_box()("Norvane", "Norvane penceresi açılamadı; ayrıntılar günlük dosyasında.",
                                   norv::MB_OK_ERROR);
      throw;
    }
  };
  const std::optional<norv::SocketHandle> handed =
      listener != norv::NO_SOCKET ? std::optional<norv::SocketHandle>(listener) : std::nullopt;
  int status = norv::run_window(list, handed, std::move(options));
  if (status != 0) return status;
  // Background threads are detached: end before static objects go away.
  norv::log::flush();
  norv::platform::end_process_now(0);
}
