// The Controller's side of a send: start, retry, reset, the run's worker, its
// progress and outcome, opening the transfer page, and shutdown.

#include <exception>

#include "app.hpp"
#include "files.hpp"
#include "log.hpp"
#include "login.hpp"
#include "recipients.hpp"
#include "uploader.hpp"

namespace norv {

namespace {

constexpr const char* FILE_UNREADABLE =
    "Dosyalardan biri okunamadı. Taşınmış veya silinmiş olabilir; baştan başlayın.";

Json progress_entry(std::int64_t done, std::int64_t total, const std::string& name) {
  std::int64_t percent = total > 0 ? done * 100 / total : 0;
  return Json{{"percent", percent}, {"done", format_bytes(done)}, {"total", format_bytes(total)}, {"name", name}};
}

}  // namespace

bool Controller::is_uploading() const {
  std::lock_guard lock(lock_);
  return upload_alive_ && upload_alive_->is_set();
}

void Controller::start() {
  std::lock_guard lock(lock_);
  if (upload_alive_ && upload_alive_->is_set()) return;
  const auto& ws = state_["workspaceId"];
  if (files_.empty() || !ws.is_string() || ws.get<std::string>().empty() || state_["workspaceReady"] != true ||
      state_["storageBlocked"] == true) {
    return;
  }
  set_pref("workspaceId", ws);  // a failure only costs remembering the workspace
  auto delivery = std::make_shared<Delivery>();
  delivery->workspace_id = ws.get<std::string>();
  delivery->files = files_;
  delivery->days = state_["days"].is_number_integer() ? state_["days"].get<int>() : settings::DEFAULT_EXPIRY_DAYS;
  for (const auto& r : recipients_) delivery->recipients.push_back(r.input);
  delivery_ = std::move(delivery);
  transfer_id_.reset();
  launch_run();
}

void Controller::retry() {
  std::lock_guard lock(lock_);
  if (!delivery_ || (upload_alive_ && upload_alive_->is_set())) return;
  launch_run();
}

void Controller::launch_run() {
  cancel_ = std::make_shared<Event>();
  auto uploader = std::make_shared<Uploader>(client_, cancel_, options_.uploader);
  std::int64_t total = 0;
  for (const auto& f : delivery_->files) total += f->size;
  auto alive = std::make_shared<Event>();
  alive->set();
  upload_alive_ = alive;
  // The lock is re-entrant and a push only hands the snapshot over.
  set(Json{{"screen", "uploading"},
           {"error", nullptr},
           {"canRetry", false},
           {"progress", progress_entry(0, total, "")}});
  auto self = shared_from_this();
  auto delivery = delivery_;
  double delay = options_.after_upload_delay;
  auto cancel = cancel_;
  start_thread("norv-upload", [self, uploader, delivery, cancel, alive, delay] {
    struct Finally {
      std::shared_ptr<Controller> self;
      std::shared_ptr<Event> alive;
      double delay;
      ~Finally() {
        alive->clear();
        OneShotTimer::start(std::chrono::duration<double>(delay), [c = self] { c->after_upload(); });
      }
    } finally{self, alive, delay};
    self->run_delivery(uploader, delivery, *cancel);
  });
}

void Controller::run_delivery(const std::shared_ptr<Uploader>& uploader, const std::shared_ptr<Delivery>& delivery,
                              const Event& cancel) {
  // Once the run is cancelled its screen belongs to whoever cancelled it: a
  // progress report or an outcome that races with reset() must not land.
  auto settle = [&](const Json& changes) {
    if (merge(changes, &cancel)) render();
  };
  // What the Controller reads of the Delivery while the run lasts is copied
  // here, on the worker, under the state lock.
  auto on_step = [this, &cancel](const Delivery& marked) {
    std::lock_guard lock(lock_);
    if (!cancel.is_set()) transfer_id_ = marked.transfer_id;
  };
  std::optional<std::string> url;
  try {
    url = uploader->run(
        *delivery,
        [this, &cancel](std::int64_t done, std::int64_t total, const std::string& name) {
          on_upload_progress(done, total, name, cancel);
        },
        on_step);
  } catch (const Cancelled&) {
    return;  // whoever set the cancel event has changed the screen already
  } catch (const ApiError& e) {
    if (e.status == 401) {
      if (e.code == "RECIPIENTS_UNAVAILABLE") settle(Json{{"error", FEATURE_UNAVAILABLE}, {"canRetry", false}});
      return;  // any other 401 has signed out and shown the sign-in screen
    }
    settle(Json{{"error", e.message}, {"canRetry", true}});
    return;
  } catch (const UploadError& e) {
    // A file that changed while it was sent fails again on every retry.
    settle(Json{{"error", e.message}, {"canRetry", e.code != FILE_CHANGED}});
    return;
  } catch (const FileReadError&) {
    settle(Json{{"error", FILE_UNREADABLE}, {"canRetry", false}});
    return;
  } catch (...) {
    // A reply of the service that cannot be read, or any other failure no
    // text above describes: the run ends with the generic text and a retry.
    log::get("app")->error("Gönderim beklenmeyen bir hatayla durdu\n{}", log::trace(std::current_exception()));
    settle(Json{{"error", UNEXPECTED}, {"canRetry", true}});
    return;
  }
  // The worker is the only writer of the Delivery while the run lasts.
  settle(Json{{"screen", "done"},
           {"url", url ? Json(*url) : Json(nullptr)},
           {"title", delivery->title ? Json(*delivery->title) : Json(nullptr)},
           {"progress", nullptr},
           {"sentTo", delivery->recipients.size()}});
}

void Controller::on_upload_progress(std::int64_t done, std::int64_t total, const std::string& name,
                                    const Event& cancel) {
  if (merge(Json{{"progress", progress_entry(done, total, name)}}, &cancel)) render(false);
}

void Controller::reset() {
  {
    std::lock_guard lock(lock_);
    cancel_->set();
    delivery_.reset();
    transfer_id_.reset();
    files_ = std::move(queue_);
    queue_.clear();
    recipients_.clear();
    state_["screen"] = "select";
    state_["url"] = nullptr;
    state_["title"] = nullptr;
    state_["progress"] = nullptr;
    state_["error"] = nullptr;
    state_["canRetry"] = false;
    state_["skipped"] = Json::array();
    state_["sentTo"] = 0;
    sync_files();
    sync_recipients();
  }
  render();
}

void Controller::open_transfer() {
  std::string address;
  {
    std::lock_guard lock(lock_);
    if (!delivery_ || !transfer_id_) return;
    address = options_.server_url + "/w/" + delivery_->workspace_id + "/transfers/" + *transfer_id_;
  }
  options_.open_url(address);
}

void Controller::shutdown() {
  std::shared_ptr<LoopbackLogin> login;
  {
    std::lock_guard lock(lock_);
    cancel_->set();
    login = pending_login_;
  }
  stop_update_checks();
  if (login) login->cancel();
}

void Controller::after_upload() {
  bool waiting;
  {
    std::lock_guard lock(lock_);
    const auto& update = state_["update"];
    waiting = update.is_object() && update.value("phase", Json()) == "waiting";
  }
  if (waiting) update_now();
}

}  // namespace norv
