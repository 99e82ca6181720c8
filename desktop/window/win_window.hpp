#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/webview2.hpp"
#include "platform/window.hpp"

namespace norv {

// The web view runtime could not start the window: which step failed and its
// HRESULT. what() holds both, for the log.
class WebViewStartError : public std::runtime_error {
 public:
  WebViewStartError(WebView2Stage stage, long hresult);
  [[nodiscard]] WebView2Stage stage() const { return stage_; }
  [[nodiscard]] long hresult() const { return hresult_; }

 private:
  WebView2Stage stage_;
  long hresult_;
};

// The WebView2 loader's own answer: the runtime's version, or absent when the
// loader beside the executable cannot be loaded or finds no runtime.
[[nodiscard]] std::optional<std::string> webview2_loader_version();

// Initialises COM (apartment-threaded) on the calling thread, which becomes
// the window's UI thread, and creates the window on the page. Returns once
// the web view is there; throws WebViewStartError when the runtime fails.
// Bridge calls from the page run on threads of their own and reach `bridge`.
[[nodiscard]] std::unique_ptr<Window> create_win_window(const WindowOptions& options, BridgeCall bridge);

}  // namespace norv
