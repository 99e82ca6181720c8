/*
 * Turns an operation name with JSON arguments into one call on a BridgeTarget, whose entries are
 * plain callbacks, either bound to a shared Controller or supplied ready-made. Bridge::call walks
 * a chain of name comparisons, converts the positional arguments with the bridge_args helpers and
 * runs the matching entry. Two operations, pick_files and close, go to the window instead, which
 * is held weakly and can be absent. The callbacks are not changed after construction, so the mutex
 * guards only the window pointer and is never held while an operation runs.
 */
#include "app/bridge.hpp"

#include <map>

#include "app/app.hpp"
#include "base/log.hpp"

namespace norv {

namespace bridge_args {

// Decides by JSON type, not by reading the content: the texts "0" and "false" are truthy because
// they are not empty, while the numbers 0 and 0.0 are not. Each number kind is read in its own
// type, so a large unsigned value is not squeezed through a signed one.
bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return true;
  }
}

// Null becomes the text "None", not an empty one, so an operation called without its id or key
// receives "None". Lists and maps come out as compact JSON, and the replace handler keeps a byte
// that is not UTF-8 from making dump() throw.
std::string text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Zero and false turn into "" as well, not just null; a non-empty list or map passes through with
// its type, so the receiver must still check what it gets.
nlohmann::json or_empty(const nlohmann::json& value) { return truthy(value) ? value : nlohmann::json(""); }

}  // namespace bridge_args

// Every lambda holds its own copy of the shared_ptr, so the Controller lives at least as long as
// any entry of the target or a copy of it.
BridgeTarget controller_target(std::shared_ptr<Controller> c) {
  using Json = nlohmann::json;
  BridgeTarget t;
  t.ready = [c] { c->ready(); };
  t.login = [c] { c->login(); };
  t.cancel_login = [c] { c->cancel_login(); };
  t.logout = [c] { c->logout(); };
  t.search_workspaces = [c](const Json& q) { c->search_workspaces(q); };
  t.select_workspace = [c](const Json& id) { c->select_workspace(id); };
  t.set_days = [c](const Json& days) { c->set_days(days); };
  t.add_paths = [c](const std::vector<std::string>& paths) { c->add_paths(paths); };
  t.remove_file = [c](const std::string& id) { c->remove_file(id); };
  t.start = [c] { c->start(); };
  t.retry = [c] { c->retry(); };
  t.reset = [c] { c->reset(); };
  t.open_web = [c] { c->open_web(); };
  t.open_transfer = [c] { c->open_transfer(); };
  t.update_now = [c] { c->update_now(); };
  t.dismiss_update = [c] { c->dismiss_update(); };
  t.open_download_page = [c] { c->open_download_page(); };
  // This entry and set_setting hand a result back: an error text, or nullopt when there is none.
  t.add_email = [c](const Json& text) { return c->add_email(text); };
  t.set_setting = [c](const std::string& key, const Json& value) { return c->set_setting(key, value); };
  t.remove_recipient = [c](const std::string& key) { c->remove_recipient(key); };
  t.open_picker = [c](const std::string& kind) { c->open_picker(kind); };
  t.picker_search = [c](const Json& q) { c->picker_search(q); };
  t.picker_page = [c](const Json& page) { c->picker_page(page); };
  t.picker_toggle = [c](const std::string& key, bool on) { c->picker_toggle(key, on); };
  t.picker_toggle_page = [c](bool on) { c->picker_toggle_page(on); };
  t.picker_confirm = [c] { c->picker_confirm(); };
  t.picker_close = [c] { c->picker_close(); };
  t.resume = [c] { c->resume(); };
  t.discard_resume = [c] { c->discard_resume(); };
  t.remove_history = [c](const std::string& id) { c->remove_history(id); };
  t.open_history = [c](const std::string& id) { c->open_history(id); };
  t.pause = [c] { c->pause(); };
  t.continue_send = [c] { c->continue_send(); };
  return t;
}

Bridge::Bridge(std::shared_ptr<Controller> controller) : Bridge(controller_target(std::move(controller))) {}
Bridge::Bridge(BridgeTarget target) : target_(std::move(target)) {}

// Only a weak reference is kept, so the caller must hold the window alive; once its last owner
// lets go, window() returns null again.
void Bridge::set_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(window_mutex_);
  window_ = std::move(window);
}

// The mutex is released on return, while the returned shared_ptr keeps the window alive for the
// caller. A long dialog therefore blocks neither set_window() nor another call.
std::shared_ptr<Window> Bridge::window() const {
  std::lock_guard lock(window_mutex_);
  return window_.lock();
}

// Must stay in step with the name chain in call(): a name listed here without a branch there would
// end in the unknown-operation warning.
const std::vector<std::string>& Bridge::operations() {
  static const std::vector<std::string> names = {
      "ready",          "login",          "cancel_login",       "logout",        "search_workspaces",
      "select_workspace", "set_days",     "pick_files",         "remove_file",   "start",
      "retry",          "reset",          "open_web",           "open_transfer", "update_now",
      "dismiss_update", "open_download_page", "add_email",      "remove_recipient", "open_picker",
      "picker_search",  "picker_page",    "picker_toggle",      "picker_toggle_page", "picker_confirm",
      "picker_close",   "resume",         "discard_resume",     "set_setting",   "remove_history",
      "open_history",   "pause",          "continue_send",      "close",
  };
  return names;
}

std::optional<nlohmann::json> Bridge::call(const std::string& name, const nlohmann::json& args) {
  using namespace bridge_args;
  // Stands in for every missing argument. It is declared outside the lambda because arg() returns
  // a reference to it, which has to stay valid until the operation has run.
  const nlohmann::json none;
  // With args [7], arg(0) is 7 and arg(1) is null; args that are not a list count as empty, so the
  // index is never applied to another JSON type.
  auto arg = [&](std::size_t i) -> const nlohmann::json& {
    return args.is_array() && i < args.size() ? args[i] : none;
  };
  // Calling an empty std::function throws, so an entry left unset in the target is skipped and the
  // operation does nothing.
  auto run = [](const auto& fn, auto&&... a) {
    if (fn) fn(std::forward<decltype(a)>(a)...);
  };
  const BridgeTarget& t = target_;

  if (name == "ready") run(t.ready);
  else if (name == "login") run(t.login);
  else if (name == "cancel_login") run(t.cancel_login);
  else if (name == "logout") run(t.logout);
  else if (name == "search_workspaces") run(t.search_workspaces, or_empty(arg(0)));
  else if (name == "select_workspace") run(t.select_workspace, or_empty(arg(0)));
  else if (name == "set_days") run(t.set_days, arg(0));
  else if (name == "pick_files") {
    // Waits for the dialog on this bridge thread; the state lock is not held.
    if (auto w = window()) {
      // The local shared_ptr keeps the window alive while the dialog is open, even if its other
      // owners release it meanwhile.
      auto paths = w->open_files_dialog();
      // An empty selection never reaches add_paths.
      if (!paths.empty()) run(t.add_paths, paths);
    }
  } else if (name == "remove_file") run(t.remove_file, text(arg(0)));
  else if (name == "start") run(t.start);
  else if (name == "retry") run(t.retry);
  else if (name == "reset") run(t.reset);
  else if (name == "open_web") run(t.open_web);
  else if (name == "open_transfer") run(t.open_transfer);
  else if (name == "resume") run(t.resume);
  else if (name == "discard_resume") run(t.discard_resume);
  else if (name == "remove_history") run(t.remove_history, text(arg(0)));
  else if (name == "open_history") run(t.open_history, text(arg(0)));
  else if (name == "pause") run(t.pause);
  else if (name == "continue_send") run(t.continue_send);
  else if (name == "update_now") run(t.update_now);
  else if (name == "dismiss_update") run(t.dismiss_update);
  else if (name == "open_download_page") run(t.open_download_page);
  else if (name == "add_email") {
    // No error gives a present JSON null, which differs from the absent value other operations
    // return. An unset entry also counts as no error.
    std::optional<std::string> error = t.add_email ? t.add_email(arg(0)) : std::nullopt;
    return error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  } else if (name == "set_setting") {
    // Only the key is turned into text; the value keeps its JSON type, so the receiver can tell
    // true from "true".
    std::optional<std::string> error = t.set_setting ? t.set_setting(text(arg(0)), arg(1)) : std::nullopt;
    return error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  } else if (name == "remove_recipient") run(t.remove_recipient, text(arg(0)));
  else if (name == "open_picker") run(t.open_picker, text(arg(0)));
  else if (name == "picker_search") run(t.picker_search, or_empty(arg(0)));
  else if (name == "picker_page") run(t.picker_page, arg(0));
  else if (name == "picker_toggle") run(t.picker_toggle, text(arg(0)), truthy(arg(1)));
  else if (name == "picker_toggle_page") run(t.picker_toggle_page, truthy(arg(0)));
  else if (name == "picker_confirm") run(t.picker_confirm);
  else if (name == "picker_close") run(t.picker_close);
  else if (name == "close") {
    if (auto w = window()) w->destroy();
  } else {
    log::get("bridge")->warn("Bilinmeyen işlem: {}", name);
  }
  // Reached after every operation except add_email and set_setting, including a pick_files or
  // close that found no window.
  return std::nullopt;
}

}  // namespace norv
