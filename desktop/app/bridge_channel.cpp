/*
 * Carries calls from the page to the program and their results back, and decides where the page
 * may navigate. The generated script gives the page a bridge object that posts each call as JSON
 * text. BridgeChannel::receive parses that text, checks the name against the allowed set, runs the
 * call on a new thread and passes the result to the reply callback as JSON text. The transport
 * picks both the page-side adapter and the reply format, so the two must agree. The navigation
 * functions are independent of the channel and work only on their arguments.
 */
#include "app/bridge_channel.hpp"

#include <limits>

#include "base/json_input.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace norv {

namespace {

// How each shell's message goes out and its reply comes back. Each adapter
// defines `post(message)`: it sends the call object and returns a Promise of
// the reply text (or null). It returns early, leaving no bridge, when its
// shell's messaging is absent.
constexpr const char* WEBKIT_ADAPTER = R"JS(
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norv;
  if (!handler) return;
  var postToHost = handler.postMessage.bind(handler);
  function post(message) {
    return Promise.resolve(postToHost(stringify(message)));
  }
)JS";

// Replies arrive as separate messages, so each call stores its resolve function in `pending` under
// a fresh id, starting at 1. A reply removes its entry before settling it, so a repeated or
// unknown id is ignored, and replies may come back in any order. The envelope's result is still
// JSON text here; call() in the shared script parses it.
constexpr const char* WEB_MESSAGE_ADAPTER = R"JS(
  if (window.top !== window) return;
  var host = window.chrome && window.chrome.webview;
  if (!host || typeof host.postMessage !== "function") return;
  var postToHost = host.postMessage.bind(host);
  // Dropped files and folders go to the host as File objects, from which it
  // takes their paths; the browser never opens them and the page never sees
  // the drop. A host without them takes no drop.
  var postFiles = typeof host.postMessageWithAdditionalObjects === "function"
      ? host.postMessageWithAdditionalObjects.bind(host) : null;
  window.addEventListener("dragover", function (event) {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = postFiles ? "copy" : "none";
  }, true);
  window.addEventListener("drop", function (event) {
    event.preventDefault();
    event.stopPropagation();
    var files = event.dataTransfer && event.dataTransfer.files;
    if (postFiles && files && files.length) postFiles("drop", files);
  }, true);
  var pending = new Map();
  var nextId = 1;
  host.addEventListener("message", function (event) {
    var envelope;
    try { envelope = typeof event.data === "string" ? parse(event.data) : null; } catch (e) { return; }
    if (!envelope || typeof envelope.id !== "number" || !pending.has(envelope.id)) return;
    var settle = pending.get(envelope.id);
    pending.delete(envelope.id);
    settle(envelope.result === undefined ? null : envelope.result);
  });
  function post(message) {
    var id = nextId++;
    message.id = id;
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      postToHost(stringify(message));
    });
  }
)JS";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view text, BridgeTransport transport) {
  // Checked before parsing, so an oversized message costs no parse.
  if (text.size() > MAX_BRIDGE_MESSAGE_BYTES) return std::nullopt;
  nlohmann::json parsed = parse_outside_json(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto name = parsed.find("name");
  if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  BridgeMessage message;
  message.name = name->get<std::string>();
  // Without a usable list, args keeps the empty array it starts with. The name was copied out
  // before, so moving from the parsed object here loses nothing.
  if (auto args = parsed.find("args"); args != parsed.end() && args->is_array()) message.args = std::move(*args);
  if (transport == BridgeTransport::web_message) {
    auto id = parsed.find("id");
    // Without an id the page could not match a reply to its waiting Promise, so the call is
    // refused before it runs.
    if (id == parsed.end()) return std::nullopt;
    if (id->is_number_unsigned() && id->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      message.id = static_cast<std::int64_t>(id->get<std::uint64_t>());
    } else if (id->is_number_integer()) {
      message.id = id->get<std::int64_t>();
    } else {
      // An id such as 1.5 or "1" ends here.
      return std::nullopt;
    }
  }
  return message;
}

// The adapter is pasted into the body of the outer function, so its early `return` leaves the
// whole script before norvBridge is defined. JSON.parse and JSON.stringify are captured first, so
// a page script that replaces them later does not change the bridge. The adapter must define
// post(), which call() relies on.
std::string bridge_page_script(BridgeTransport transport, const std::vector<std::string>& operations) {
  const std::string names = nlohmann::json(operations).dump(-1, ' ', true);
  return std::string(R"JS((function () {
  "use strict";
  var parse = JSON.parse;
  var stringify = JSON.stringify;
)JS") + (transport == BridgeTransport::web_message ? WEB_MESSAGE_ADAPTER : WEBKIT_ADAPTER) +
         R"JS(
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return post({ name: String(name), args: args }).then(function (reply) {
      return reply === null || reply === undefined ? null : parse(reply);
    });
  }
  var bridge = { call: call };
  )JS" + names + R"JS(.forEach(function (op) {
    bridge[op] = function () { return call.apply(null, [op].concat(Array.prototype.slice.call(arguments))); };
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "norvBridge", { value: bridge, writable: false, configurable: false });
  var announce = function () { window.dispatchEvent(new Event("norv-bridge-ready")); };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", announce);
  else announce();
})();)JS";
}

// The origin needs its closing slash for the prefix test to be exact: an origin ending in ":5000/"
// does not match an address at ":50001/", because the two differ where the slash stands.
Navigation page_navigation(const std::string& origin, const std::string& url) {
  // Every address starts with an empty prefix, so without the empty check an unset origin would
  // allow everything. This test also has to come before the next one, since the origin is itself
  // an http address.
  if (!origin.empty() && starts_with(url, origin)) return Navigation::allow;
  if (starts_with_no_case(url, "https://") || starts_with_no_case(url, "http://")) return Navigation::open_outside;
  return Navigation::refuse;
}

Navigation frame_navigation(const std::string& origin, const std::string& url, bool new_window, bool top_frame) {
  switch (page_navigation(origin, url)) {
    case Navigation::allow: return new_window ? Navigation::refuse : Navigation::allow;
    // The condition groups as (new_window || top_frame): a web address in an inner frame is
    // refused, but the same address asking for a new window opens outside.
    case Navigation::open_outside: return new_window || top_frame ? Navigation::open_outside : Navigation::refuse;
    case Navigation::refuse: break;
  }
  return Navigation::refuse;
}

// The set is filled from the member operations_, because the parameter has already been moved
// from. This relies on operations_ being declared before allowed_ in the class. The vector keeps
// the order for the script; the set serves the lookups.
BridgeChannel::BridgeChannel(BridgeCall call, std::vector<std::string> operations, BridgeTransport transport)
    : call_(std::move(call)),
      operations_(std::move(operations)),
      allowed_(operations_.begin(), operations_.end()),
      transport_(transport) {}

std::string BridgeChannel::page_script() const { return bridge_page_script(transport_, operations_); }

// In the envelope, the result is a text inside JSON and so is encoded twice: id 3 with result null
// gives {"id":3,"result":"null"}. A missing id becomes 0, which the page never hands out. The
// result must be valid UTF-8, or dump() throws.
std::string bridge_reply_text(BridgeTransport transport, const std::optional<std::int64_t>& id,
                              const std::string& result) {
  if (transport == BridgeTransport::webkit_reply) return result;
  nlohmann::json envelope = {{"id", id.value_or(0)}, {"result", result}};
  return envelope.dump(-1, ' ', true);
}

void BridgeChannel::receive(std::string_view text, Reply reply) const {
  std::optional<BridgeMessage> message = parse_bridge_message(text, transport_);
  // The parse check comes first because the name can only be read from a message that exists. A
  // channel built with an empty call refuses everything here.
  if (!message || !allowed_.count(message->name) || !call_) {
    log::get("window")->warn("Bilinmeyen köprü işlemi yok sayıldı");
    // A webkit_reply page holds a Promise on this very message, so it gets an answer even when
    // nothing could be parsed.
    if (transport_ == BridgeTransport::webkit_reply || message) {
      reply(bridge_reply_text(transport_, message ? message->id : std::nullopt, "null"));
    }
    return;
  }
  // The thread owns copies of all it needs and does not touch the channel, which may be gone
  // before the call ends. The message holds its own strings, so the caller's `text` has to last
  // only until parsing is done.
  start_thread("", [call = call_, message = std::move(*message), reply = std::move(reply), transport = transport_]() {
    // Stays "null" when the operation returns nothing or throws, so the page's Promise settles
    // with null in both cases.
    std::string result = "null";
    try {
      // Results are the program's own texts; a byte that is no UTF-8 is
      // replaced rather than lose the whole answer.
      if (auto value = call(message.name, message.args)) {
        result = value->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      }
    } catch (const std::exception& e) {
      log::get("window")->warn("Köprü işlemi başarısız: {} ({})", message.name, e.what());
    }
    // Placed after the try block so that a finished call and a failed one share this single reply.
    reply(bridge_reply_text(transport, message.id, result));
  });
}

}  // namespace norv
