#pragma once

// The one bridge between the page and every window shell (WebKitGTK on
// Linux, WebView2 on Windows, WKWebView on macOS). A shell only carries
// texts: it injects page_script() before the page's own scripts, hands each
// message text from the page to receive(), and gives each reply text back to
// the page on its own UI thread. Everything else lives here: the page-side
// script, the message format, the limits on what a message may be, the check
// against the list of operations, the thread each call runs on, and the reply.
//
// The page sees one object, `window.norvBridge`, whatever the shell:
// `norvBridge.call(name, ...args)` (or `norvBridge[name](...args)`) returns a
// Promise of the operation's result, and the event "norv-bridge-ready" says
// that it is there. Only how a message travels differs, and that is the
// page-side adapter chosen by the transport:
//
//   webkit_reply  (WebKitGTK, WKWebView) the message handler "norv" with a
//                 reply: postMessage(text) returns a Promise of the reply text.
//   web_message   (WebView2) chrome.webview.postMessage(text) goes out; the
//                 reply comes back as a web message of its own, matched to
//                 its call by the number the call carried. The adapter also
//                 takes every drop of files in the top frame and posts their
//                 File objects to the shell (the text "drop" with additional
//                 objects), which reads their paths; WebView2 never opens a
//                 dropped file.
//
// A message:  {"name": text, "args": [..]}         (web_message adds "id": n)
// A reply:    the result's JSON text, "null" when there is none
//             (web_message: {"id": n, "result": <that text>} as JSON text).
// Nothing from a reply is ever evaluated as code: the page parses it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace norv {

enum class BridgeTransport { webkit_reply, web_message };

// A message from the page larger than this is refused unread (the page's
// largest real message is an address or a search text).
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 256 * 1024;

// One call as it came from the page.
struct BridgeMessage {
  std::string name;
  nlohmann::json args = nlohmann::json::array();
  std::optional<std::int64_t> id;  // web_message only
};

// The call that `text` holds, or absent when it is too large, no JSON, nests
// too deep, has no text "name", or (web_message) no whole-number "id".
// "args" other than a list counts as no arguments.
[[nodiscard]] std::optional<BridgeMessage> parse_bridge_message(std::string_view text, BridgeTransport transport);

// The script the shell injects at document start, in the top frame only.
[[nodiscard]] std::string bridge_page_script(BridgeTransport transport, const std::vector<std::string>& operations);

// The reply text for the page: `result` (a JSON text) as it is, or in its
// envelope with the call's id (web_message).
[[nodiscard]] std::string bridge_reply_text(BridgeTransport transport, const std::optional<std::int64_t>& id,
                                            const std::string& result);

// What the window does with an address the page tries to go to.
enum class Navigation {
  allow,         // the page's own origin
  open_outside,  // another http(s) address: the default browser, never the window
  refuse,        // anything else (file:, data:, javascript:, ...)
};

// `origin` is the page server's "http://127.0.0.1:{port}/".
[[nodiscard]] Navigation page_navigation(const std::string& origin, const std::string& url);

// The same for a navigation as the web view reports it: `new_window` when a
// link or script asks for a window of its own, `top_frame` when it targets
// the page's top frame (not a frame inside the page). The page's origin
// loads only in a frame that is already there, never in a new window; another
// web address goes to the browser only for the top frame or a new window
// (a frame inside the page never sends the user away); the rest is refused.
[[nodiscard]] Navigation frame_navigation(const std::string& origin, const std::string& url, bool new_window,
                                          bool top_frame);

class BridgeChannel {
 public:
  // The reply text for the page; the shell hands it over on its UI thread.
  using Reply = std::function<void(std::string text)>;

  BridgeChannel(BridgeCall call, std::vector<std::string> operations, BridgeTransport transport);

  [[nodiscard]] std::string page_script() const;
  [[nodiscard]] BridgeTransport transport() const { return transport_; }

  // One message text from the page. A message that is malformed or names no
  // listed operation is answered at once on the calling thread with "null"
  // (a web_message without a readable id cannot be answered and is dropped).
  // Every other call runs on a thread of its own, and `reply` is called
  // there, exactly once, also when the operation throws.
  void receive(std::string_view text, Reply reply) const;

 private:
  BridgeCall call_;
  std::vector<std::string> operations_;
  std::set<std::string, std::less<>> allowed_;
  BridgeTransport transport_;
};

}  // namespace norv
