// Sign-in, the account and the workspaces: from the page's `ready` to a
// selected workspace that can take uploads. No network call, browser start
// or wait runs under the state lock; late answers are checked against the
// state before they are applied.
#include <chrono>
#include <exception>

#include "app/app.hpp"
#include "base/log.hpp"
#include "service/login.hpp"
#include "service/secret_store.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace norv {

namespace {

// Takes the window from start-up or a browser sign-in to a workspace that has been checked for
// uploads. A stored token or a completed sign-in leads to load_account, which fetches the account,
// reads its journal and history, lists the workspaces and ends in check_workspace for the chosen
// one. Results go into the shared state map under the state lock and are then rendered. Two paths
// undo this: unauthorized, when the service no longer accepts the session, and logout. Sign-in
// attempts are told apart by pointer, token saves by number, and workspace answers by the id they
// were asked for.
constexpr const char* SESSION_ENDED = "Oturumunuz kapandı. Yeniden giriş yapın.";
constexpr const char* LOGIN_INCOMPLETE = "Giriş tamamlanmadı. Yeniden deneyin.";
constexpr const char* WORKSPACES_PATH = "/api/v1/workspaces";
constexpr std::size_t MAX_QUERY_CHARS = 100;

std::shared_ptr<spdlog::logger> app_log() { return log::get("app"); }

// A member of an object answer; a failure (not an ApiError) when the answer
// is not an object or lacks it.
const Json& required(const std::optional<Json>& data, const char* key) {
  // A member that is present but null passes this check, so callers that need a certain type test
  // for it themselves.
  if (!data || !data->is_object() || !data->contains(key)) {
    throw std::runtime_error(std::string("the service's answer has no ") + key);
  }
  return data->at(key);
}

// A member, or null when absent or when `obj` is not an object.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Status 0 stands for a request that got no answer; a 503, for example, counts as the service's
// refusal.
Failure failure_of(const ApiError& e) { return e.status == 0 ? Failure::network : Failure::service; }

}  // namespace

void Controller::ready() {
  start_update_checks();
  auto token = client_->token();
  if (!token || token->empty()) {
    set({{"screen", "signin"}});
    return;
  }
  // load_account blocks on several requests, so it leaves the calling thread free.
  in_background([](Controller& c) { c.load_account(); });
}

// Turns an exception from `body` into a sign-in screen with a message. The caller must stop on
// false, since the screen has been decided by then.
bool Controller::account_step(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const ApiError& e) {
    if (e.status == 401) return false;  // unauthorized() has shown the sign-in screen already
    app_log()->warn("Hesap yüklenemedi: {} (HTTP {})", e.code, e.status);
    show_failure({{"screen", "signin"}, {"error", e.message}}, failure_of(e));
  } catch (const std::exception&) {
    app_log()->error("Hesap yüklenirken beklenmeyen hata\n{}", log::trace(std::current_exception()));
    show_failure({{"screen", "signin"}, {"error", UNEXPECTED}}, Failure::unexpected);
  }
  return false;
}

// The result is assigned last, so any failure leaves it absent. A user without a text e-mail gives
// "" instead, which still counts as loaded and lets load_account go on.
std::optional<std::string> Controller::load_me() {
  std::optional<std::string> account;
  account_step([&] {
    auto data = client_->get("/api/v1/me");
    const Json& user = required(data, "user");
    if (!user.is_object()) throw std::runtime_error("the service's answer has no user");
    app_log()->info("Hesap bilgisi alındı");
    Json email = member(user, "email");
    set({{"email", email.is_string() ? email : Json(nullptr)}});
    account = email.is_string() ? email.get<std::string>() : "";
  });
  return account;
}

void Controller::load_account() {
  auto account = load_me();
  if (!account) return;
  account_step([&] {
    // The journal comes before the workspaces because load_workspaces ends by offering the
    // unfinished send, which must have been read by then.
    load_journal(*account);
    load_history(*account);
    load_workspaces("");
  });
}

void Controller::unauthorized() {
  try {
    // The store lock sits in its own block, released before the state lock below is taken. A store
    // that fails is only logged; the token in the client is dropped either way.
    std::lock_guard store(token_store_lock_);
    options_.tokens->clear_token();
  } catch (const std::exception&) {
    app_log()->warn("Saklı oturum silinemedi\n{}", log::trace(std::current_exception()));
  }
  client_->set_token(std::nullopt);
  {
    std::lock_guard lock(lock_);
    // Stops a running send, which cannot go on without a session. The event is set under the same
    // lock as the screen change.
    cancel_->set();
    close_picker_locked();
    forget_resume_locked();
    state_["screen"] = "signin";
    state_["email"] = nullptr;
    state_["error"] = SESSION_ENDED;
    failure_ = Failure::signed_out;
  }
  render();
}

void Controller::login() {
  std::shared_ptr<LoopbackLogin> attempt;
  {
    std::lock_guard lock(lock_);
    // At most one attempt is pending. Cancelling the earlier one ends its wait, and the pointer
    // replaced below makes its thread discard whatever it got.
    if (pending_login_) pending_login_->cancel();
    attempt = options_.make_login(options_.server_url);
    pending_login_ = attempt;
  }
  try {
    std::string url = attempt->start();
    options_.open_url(url);
  } catch (const std::exception&) {
    app_log()->error("Giriş başlatılamadı\n{}", log::trace(std::current_exception()));
    {
      std::lock_guard lock(lock_);
      // A failed start reports only while it is still the current attempt; otherwise it would
      // overwrite the screen of a newer sign-in or of a cancel.
      if (pending_login_ != attempt) return;
      pending_login_.reset();
      state_["screen"] = "signin";
      state_["error"] = UNEXPECTED;
      failure_ = Failure::unexpected;
    }
    render();
    return;
  }
  set({{"screen", "connecting"}, {"error", nullptr}});
  in_background([attempt](Controller& c) {
    try {
      c.complete_login(attempt);
    } catch (const std::exception&) {
      app_log()->error("Giriş tamamlanırken beklenmeyen hata\n{}", log::trace(std::current_exception()));
      c.show_failure({{"screen", "signin"}, {"error", UNEXPECTED}}, Failure::unexpected);
    }
  });
}

void Controller::complete_login(const std::shared_ptr<LoopbackLogin>& attempt) {
  // Blocks this background thread until the browser answers, the attempt is cancelled or
  // login_timeout passes (900 seconds by default).
  auto token = attempt->wait(options_.login_timeout);
  {
    std::lock_guard lock(lock_);
    if (pending_login_ != attempt) return;  // replaced by a later sign-in, or cancelled
    pending_login_.reset();
  }
  if (!token) {
    show_failure({{"screen", "signin"}, {"error", LOGIN_INCOMPLETE}}, Failure::signed_out);
    return;
  }
  app_log()->info("Giriş: tarayıcıdan oturum alındı");
  // Must come before load_account, whose requests use the client's token. Saving it runs on its
  // own thread, so a keyring prompt does not hold up the account.
  client_->set_token(*token);
  set({{"screen", "loading"}, {"error", nullptr}});
  keep_token(*token);
  load_account();
}

// Each save gets a number, and token_saving_ holds the newest one still running. If save 2 starts
// while save 1 waits, token_saving_ is 2: the timer of save 1 then does nothing, and the end of
// save 1 leaves the value alone.
void Controller::keep_token(const std::string& token) {
  std::uint64_t save;
  {
    std::lock_guard lock(lock_);
    save = ++token_saves_;
    token_saving_ = save;
  }
  // The timer holds no ownership, so a pending notice does not keep the Controller alive.
  std::weak_ptr<Controller> weak = weak_from_this();
  auto notice = OneShotTimer::start(std::chrono::duration<double>(options_.keyring_notice_delay), [weak, save] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->lock_);
      if (c->token_saving_ != save) return;
      c->state_["keyringWaiting"] = true;
    }
    c->render();
  });
  in_background([token, save, notice](Controller& c) {
    {
      std::lock_guard store(c.token_store_lock_);
      try {
        c.options_.tokens->save_token(token);
        app_log()->info("Giriş: oturum saklandı");
      } catch (const NoProtectedStorage&) {
        // Said once by the store: the session lasts for this run.
      } catch (const std::exception&) {
        app_log()->warn("Oturum kalıcı olarak saklanamadı; yalnız bu açılış için geçerli.\n{}",
                        log::trace(std::current_exception()));
      }
    }
    // The timer may already be firing. Zeroing token_saving_ under the lock below makes such a
    // late callback return without showing the notice.
    notice->cancel();
    bool shown;
    {
      std::lock_guard lock(c.lock_);
      if (c.token_saving_ == save) c.token_saving_ = 0;
      // The notice goes away only when no newer save is running; otherwise it stays until that
      // save ends.
      shown = c.state_["keyringWaiting"] == true && c.token_saving_ == 0;
      if (shown) c.state_["keyringWaiting"] = false;
    }
    if (shown) c.render();
  });
}

void Controller::cancel_login() {
  std::shared_ptr<LoopbackLogin> attempt;
  {
    std::lock_guard lock(lock_);
    // Taking the pointer out under the lock makes complete_login see a mismatch and return, so the
    // sign-in screen set below stays.
    attempt = std::move(pending_login_);
    pending_login_.reset();
  }
  if (attempt) attempt->cancel();
  set({{"screen", "signin"}, {"error", nullptr}});
}

void Controller::logout() {
  try {
    // Sent first, while the client still has the token that identifies the session to end.
    client_->post("/api/v1/auth/logout");
  } catch (const ApiError&) {
    // Signing out locally never depends on the service.
  }
  try {
    std::lock_guard store(token_store_lock_);
    options_.tokens->clear_token();
  } catch (const std::exception&) {
    app_log()->warn("Saklı oturum silinemedi\n{}", log::trace(std::current_exception()));
  }
  client_->set_token(std::nullopt);
  {
    std::lock_guard lock(lock_);
    close_picker_locked();
    forget_resume_locked();
  }
  set({{"screen", "signin"},
       {"email", nullptr},
       {"workspaces", Json::array()},
       {"workspaceCount", 0},
       {"error", nullptr}});
}

void Controller::search_workspaces(const Json& query) {
  std::string text = txt::first_chars(txt::as_text(query), MAX_QUERY_CHARS);
  in_background([text](Controller& c) { c.load_workspaces(text); });
}

// Loads the first page of at most 20 matches. An empty query means the plain list, and only that
// one may select a sole workspace or start a check. Malformed answers throw, which account_step
// turns into a message during an account load.
void Controller::load_workspaces(const std::string& query) {
  RequestOptions request;
  request.params = {{"page", "1"}, {"limit", "20"}};
  if (!query.empty()) request.params.emplace_back("q", query);
  std::optional<Json> data;
  try {
    data = client_->get(WORKSPACES_PATH, request);
  } catch (const ApiError& e) {
    if (e.status == 401) return;
    show_failure({{"screen", "select"}, {"error", e.message}}, failure_of(e));
    return;
  }
  if (!data || !data->is_object()) throw std::runtime_error("the workspace list is not an object");
  Json count_value = member(*data, "count");
  app_log()->info("Alanlar yüklendi: {}", count_value.dump());
  long long count = 0;
  if (count_value.is_number()) count = count_value.get<long long>();
  else if (!count_value.is_null()) throw std::runtime_error("the workspace count is not a number");

  Json entries = Json::array();
  Json items = member(*data, "items");
  if (!items.is_null()) {
    for (const auto& item : items) {
      // An item that is not an object also yields null here and is rejected as having no id.
      Json id = member(item, "id");
      if (id.is_null()) throw std::runtime_error("a workspace has no id");
      Json name = member(item, "name");
      entries.push_back({{"id", txt::as_text(id)}, {"name", name.is_string() ? name : Json("")}});
    }
  }

  std::string noted;
  {
    std::lock_guard lock(lock_);
    const std::string screen = state_["screen"].get<std::string>();
    // Only the screens that lead up to the selection move on. A search answer that arrives later
    // leaves any other screen as it is.
    if (screen == "loading" || screen == "signin" || screen == "connecting") state_["screen"] = "select";
    state_["workspaces"] = entries;
    state_["workspaceCount"] = count;
    state_["workspaceQuery"] = query;
    if (query.empty()) {
      // Both numbers must agree: one entry with a missing count (read as 0) or a count of 35 does
      // not make it the sole workspace.
      bool sole = entries.size() == 1 && count == 1;
      state_["soleWorkspace"] = sole;
      if (sole && state_["workspaceId"] != entries[0]["id"]) {
        // A new selection: its readiness is not known yet.
        state_["workspaceId"] = entries[0]["id"];
        state_["workspaceReady"] = false;
        state_["storageBlocked"] = false;
      }
    }
    // Runs after the possible selection above, since the offer depends on the chosen workspace and
    // its readiness.
    offer_resume_locked();
    for (const auto& entry : entries) {
      if (entry["id"] == state_["workspaceId"] && non_empty_text(entry["name"])) {
        state_["workspaceName"] = entry["name"];
        break;
      }
    }
    // Copied under the lock because check_workspace makes its requests without it.
    noted = state_["workspaceId"].is_string() ? state_["workspaceId"].get<std::string>() : "";
  }
  render();
  if (query.empty() && !noted.empty()) check_workspace(noted);
}

void Controller::select_workspace(const Json& id) {
  std::string text = txt::as_text(id);
  Json name = nullptr;
  {
    std::lock_guard lock(lock_);
    for (const auto& entry : state_["workspaces"]) {
      if (entry["id"] == text) {
        name = entry["name"];
        break;
      }
    }
    // Choosing the same workspace again keeps its recipients.
    if (state_["workspaceId"] != text) {
      // Recipients and a picker belong to the workspace they were chosen in.
      recipients_.clear();
      close_picker_locked();
    }
    sync_recipients();
    state_["workspaceId"] = text;
    state_["workspaceName"] = name;
    // The last check's result must not carry over to this choice; check_workspace sets both flags
    // again once the service has answered.
    state_["workspaceReady"] = false;
    state_["storageBlocked"] = false;
    state_["error"] = nullptr;
    offer_resume_locked();
  }
  render();
  in_background([text](Controller& c) { c.check_workspace(text); });
}

// Needs two answers, the workspace and its subscription. If either request is refused or
// unanswered, the workspace is deselected and the error shown, unless the selection has changed by
// then.
void Controller::check_workspace(const std::string& id) {
  const std::string path = std::string(WORKSPACES_PATH) + "/" + txt::path_segment(id);
  Json workspace, subscription;
  try {
    workspace = required(client_->get(path), "workspace");
    auto data = client_->get(path + "/subscription");
    subscription = data && data->is_object() ? member(*data, "subscription") : Json(nullptr);
  } catch (const ApiError& e) {
    if (e.status == 401) return;
    {
      std::lock_guard lock(lock_);
      if (state_["workspaceId"] != id) return;  // the user chose another one meanwhile
      state_["workspaceId"] = "";
      state_["workspaceName"] = nullptr;
      state_["workspaceReady"] = false;
      state_["error"] = e.message;
      failure_ = failure_of(e);
      offer_resume_locked();
    }
    render();
    return;
  }
  // Without a subscription the storage mode reads as null, so the workspace is not blocked.
  if (!subscription.is_object()) subscription = Json::object();
  Json connection = member(workspace, "defaultStorageConnectionId");
  // A null and an empty id both mean no connection. That alone does not block: with no connection
  // and "REQUIRED" uploads are blocked, with any other mode they are not.
  bool no_connection = connection.is_null() || (connection.is_string() && connection.get<std::string>().empty());
  bool blocked = no_connection &&
                 member(subscription, "storageMode") == "REQUIRED";
  {
    std::lock_guard lock(lock_);
    if (state_["workspaceId"] != id) return;
    state_["workspaceReady"] = true;
    state_["storageBlocked"] = blocked;
    Json name = member(workspace, "name");
    // A blank name in the answer keeps the one already shown from the list.
    if (non_empty_text(name)) state_["workspaceName"] = name;
    offer_resume_locked();
  }
  render();
}

void Controller::open_web() { options_.open_url(options_.server_url); }

}  // namespace norv
