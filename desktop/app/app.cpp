/*
 * Builds the Controller's state map and moves every change in it to the page. The constructor
 * fills missing options, loads the token and preferences, and derives the first state from them.
 * Changes then go through merge under the state lock, and render copies the map under that lock
 * and pushes the copy after releasing its own hold. Preferences are written under a separate lock,
 * and background work keeps a shared Controller alive until it ends.
 */
#include "app/app.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "service/login.hpp"
#include "service/net.hpp"
#include "recipients/recipients.hpp"
#include "service/secret_store.hpp"
#include "send/uploader.hpp"
#include "base/version.hpp"

namespace norv {

namespace {

// Fills only what the caller left empty, so a test's replacements survive.
void fill_defaults(ControllerOptions& o) {
  if (!o.client_factory) {
    o.client_factory = [](const std::string& url, std::optional<std::string> token, std::function<void()> on_unauth) {
      return std::make_shared<ApiClient>(url, std::move(token), std::move(on_unauth));
    };
  }
  if (!o.tokens) o.tokens = system_token_store(settings::data_dir(o.settings), o.server_url);
  if (!o.open_url) o.open_url = system_url_opener();
  if (!o.uploader.limit) o.uploader.limit = std::make_shared<RateLimit>(o.clock);
  if (!o.make_login) {
    o.make_login = [](const std::string& url) { return std::make_shared<LoopbackLogin>(url); };
  }
}

// Builds the full set of keys up front; a workspaceId that is missing or not a string becomes an
// empty string.
Json initial_state(const ControllerOptions& o, const Json& prefs) {
  std::string workspace_id;
  if (prefs.is_object()) {
    auto it = prefs.find("workspaceId");
    if (it != prefs.end() && it->is_string()) workspace_id = it->get<std::string>();
  }
  const Json chosen = settings_from_prefs(prefs);
  return Json{
      {"screen", "loading"},
      {"server", net::host_of(o.server_url)},
      {"platform", o.settings.system == System::macos ? "mac" : "windows"},
      {"email", nullptr},
      {"workspaces", Json::array()},
      {"workspaceCount", 0},
      {"workspaceQuery", ""},
      {"workspaceId", workspace_id},
      {"workspaceName", nullptr},
      {"soleWorkspace", false},
      {"storageBlocked", false},
      {"workspaceReady", false},
      {"files", Json::array()},
      {"filesTotal", format_bytes(0)},
      {"skipped", Json::array()},
      {"days", chosen["defaultDays"]},
      {"expiryOptions", settings::EXPIRY_DAYS},
      {"progress", nullptr},
      {"error", nullptr},
      {"canRetry", false},
      {"journalFailed", false},
      {"url", nullptr},
      {"title", nullptr},
      {"queued", 0},
      {"recipients", Json::array()},
      {"recipientWeight", 0},
      {"maxRecipients", MAX_RECIPIENTS},
      {"picker", nullptr},
      {"sentTo", 0},
      {"resume", nullptr},
      {"update", nullptr},
      {"appVersion", VERSION},
      {"settings", chosen},
      {"history", Json::array()},
      {"paused", false},
      {"keyringWaiting", false},
  };
}

}  // namespace

Controller::Controller(ControllerOptions options) : options_(std::move(options)) {
  // Must come first: the lines below call tokens, client_factory and uploader.limit without
  // checking them.
  fill_defaults(options_);
  manifest_url_ = options_.manifest_url ? options_.manifest_url : settings::update_url(options_.settings);
  std::optional<std::string> token;
  // A token store that throws counts as having no token, so construction goes on.
  try {
    token = options_.tokens->load_token();
  } catch (const std::exception&) {
    token.reset();
  }
  // Captures a plain this because no shared_ptr owns the object yet during construction, so
  // weak_from_this would be empty here.
  client_ = options_.client_factory(options_.server_url, token, [this] { unauthorized(); });
  const Json prefs = settings::load_prefs(options_.settings);
  state_ = initial_state(options_, prefs);
  options_.uploader.limit->set_rate(limit_bytes_per_second(state_["settings"]["speedLimit"]));
}

void Controller::attach(PushAction push) {
  std::lock_guard lock(lock_);
  push_ = std::move(push);
}

void Controller::attach(std::function<void(const Json&)> push) {
  // Without this check the wrapper below would count as set and throw when it called the empty
  // function.
  if (!push) return attach(PushAction());
  attach([push = std::move(push)](const Json& snapshot, std::uint64_t) { push(snapshot); });
}

void Controller::render(bool force) {
  double now = options_.clock.monotonic();
  // With an interval of 0.15 and a last push at 10.00, an unforced call at 10.10 is dropped and
  // one at 10.20 goes through. A dropped call is not queued; its changes appear with the next
  // render.
  if (!force && now - last_push_.load() < options_.render_interval) return;
  last_push_.store(now);
  Json copy;
  std::uint64_t stamp;
  PushAction push;
  {
    std::lock_guard lock(lock_);
    copy = state_;
    // Taken under the same lock as the copy, so a higher stamp means a later snapshot even if two
    // threads push out of order.
    stamp = ++stamp_;
    push = push_;
  }
  if (push) push(copy, stamp);
}

void Controller::set(const Json& changes) {
  merge(changes, nullptr);
  render();
}

bool Controller::merge(const Json& changes, const Event* unless, std::optional<Failure> failure) {
  std::lock_guard lock(lock_);
  if (unless && unless->is_set()) return false;
  // Replaces whole top-level values without merging nested objects; a null is stored as null and
  // does not remove the key.
  for (auto it = changes.begin(); it != changes.end(); ++it) state_[it.key()] = it.value();
  if (failure) failure_ = *failure;
  return true;
}

void Controller::show_failure(const Json& changes, Failure kind) {
  merge(changes, nullptr, kind);
  render();
}

// Clearing the error leaves failure_ untouched, so the error key decides whether the stored kind
// still counts.
Failure Controller::failure() const {
  std::lock_guard lock(lock_);
  return state_["error"].is_null() ? Failure::none : failure_;
}

void Controller::set_pref(const std::string& key, const Json& value) {
  std::lock_guard lock(prefs_lock_);
  settings::set_pref(key, value, options_.settings);
}

// Takes the strong reference before the thread starts. If no shared_ptr owns the Controller, the
// raw pointer is used and the owner must outlive the thread.
void Controller::in_background(std::function<void(Controller&)> body) {
  auto self = weak_from_this().lock();
  start_thread("", [self, raw = this, body = std::move(body)] { body(self ? *self : *raw); });
}

Json Controller::snapshot() const {
  std::lock_guard lock(lock_);
  return state_;
}

}  // namespace norv
