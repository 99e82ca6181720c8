// The Controller's side of a send: start, retry, reset, the run's worker, its
// progress and outcome, opening the transfer page, and shutdown.

#include <exception>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "service/login.hpp"
#include "recipients/recipients.hpp"
#include "send/uploader.hpp"

namespace norv {

namespace {

constexpr const char* FILE_UNREADABLE =
    "Dosyalardan biri okunamadı. Taşınmış veya silinmiş olabilir; baştan başlayın.";

// `speed` (a display text per second) and `secondsLeft` are null until the
// run has gone long enough for a steady figure.
Json progress_entry(std::int64_t done, std::int64_t total, const std::string& name,
                    const TransferRate* rate = nullptr) {
  std::int64_t percent = total > 0 ? done * 100 / total : 0;
  Json entry{{"percent", percent}, {"done", format_bytes(done)}, {"total", format_bytes(total)}, {"name", name},
             {"speed", nullptr}, {"secondsLeft", nullptr}};
  if (rate) {
    if (auto speed = rate->speed()) entry["speed"] = format_bytes(static_cast<std::int64_t>(*speed)) + "/sn";
    if (auto left = rate->seconds_left(total)) entry["secondsLeft"] = *left;
  }
  return entry;
}

}  // namespace

bool Controller::is_uploading() const {
  std::lock_guard lock(lock_);
  return upload_alive_ && upload_alive_->is_set();
}

bool Controller::can_resume_later() const {
  std::lock_guard lock(lock_);
  return run_journaled_ && !journal_failed_;
}

void Controller::start() {
  std::lock_guard lock(lock_);
  if ((upload_alive_ && upload_alive_->is_set()) || update_holds_sends_locked()) return;
  const auto& ws = state_["workspaceId"];
  if (files_.empty() || !ws.is_string() || ws.get<std::string>().empty() || state_["workspaceReady"] != true ||
      state_["storageBlocked"] == true) {
    return;
  }
  // A failure only costs remembering the workspace.
  if (options_.remember_workspace) set_pref("workspaceId", ws);
  auto delivery = std::make_shared<Delivery>();
  delivery->workspace_id = ws.get<std::string>();
  delivery->files = files_;
  delivery->days = state_["days"].is_number_integer() ? state_["days"].get<int>() : settings::DEFAULT_EXPIRY_DAYS;
  for (const auto& r : recipients_) delivery->recipients.push_back(r.input);
  delivery_ = std::move(delivery);
  transfer_id_.reset();
  // A new send replaces an unfinished one of an earlier run: its journal is
  // written over once the new transfer exists.
  pending_resume_.reset();
  resume_changed_.reset();
  state_["resume"] = nullptr;
  journal_failed_ = false;  // a new journal
  state_["journalFailed"] = false;
  launch_run();
}

void Controller::retry() {
  std::lock_guard lock(lock_);
  if (!delivery_ || (upload_alive_ && upload_alive_->is_set()) || update_holds_sends_locked()) return;
  launch_run();
}

void Controller::launch_run() {
  cancel_ = std::make_shared<Event>();
  rate_.clear();
  last_sent_.reset();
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
  const auto& email = state_["email"];
  JournalOwner owner{options_.server_url, email.is_string() ? email.get<std::string>() : ""};
  start_thread("norv-upload", [self, uploader, delivery, cancel, alive, delay, owner] {
    struct Finally {
      std::shared_ptr<Controller> self;
      std::shared_ptr<Event> alive;
      std::shared_ptr<Event> cancel;
      double delay;
      ~Finally() {
        self->watch_run(SendEvent::Kind::finished, *cancel);  // before a new run can start
        alive->clear();
        self->pause_settled(*cancel);
        OneShotTimer::start(std::chrono::duration<double>(delay), [c = self] { c->after_upload(); });
      }
    } finally{self, alive, cancel, delay};
    self->watch_run(SendEvent::Kind::started, *cancel);
    self->run_delivery(uploader, delivery, *cancel, owner);
  });
}

void Controller::run_delivery(const std::shared_ptr<Uploader>& uploader, const std::shared_ptr<Delivery>& delivery,
                              const Event& cancel, const JournalOwner& owner) {
  // Once the run is cancelled its screen belongs to whoever cancelled it: a
  // progress report or an outcome that races with reset() must not land.
  auto settle = [&](const Json& changes, std::optional<Failure> failure = std::nullopt) {
    if (merge(changes, &cancel, failure)) render();
  };
  // What the Controller reads of the Delivery while the run lasts is copied
  // here, on the worker, under the state lock.
  // Each mark also goes to the journal, so that a later start can resume
  // the send; a cancelled run no longer writes it (reset removes it, and a
  // closing window keeps the last one written).
  // Each step is one appended line (Step::Kind::stored comes once per part),
  // so the cost of a step does not grow with the send.
  auto journal = journal_file();
  {
    std::lock_guard lock(lock_);
    if (!cancel.is_set()) run_journaled_ = journal.has_value();
  }
  // The window says whether closing would lose the send: after a failed
  // write until a later one succeeds.
  auto journal_written = [this, &cancel](bool written) {
    bool changed = false;
    {
      std::lock_guard lock(lock_);
      if (cancel.is_set() || journal_failed_ == !written) return;
      journal_failed_ = !written;
      state_["journalFailed"] = !written;
      changed = true;
    }
    if (changed) render();
  };
  bool kept = false;  // the journal of this run exists
  auto on_step = [this, &cancel, &journal, &owner, &kept, &journal_written](const Delivery& marked, const Step& step) {
    if (step.kind == Step::Kind::transfer) {
      std::lock_guard lock(lock_);
      if (!cancel.is_set()) transfer_id_ = marked.transfer_id;
    }
    if (!journal || marked.url) return;  // with its link the send is over
    bool written = true;
    {
      std::lock_guard lock(journal_lock_);
      if (cancel.is_set()) return;
      try {
        journal->record(marked, step, owner);
        kept = true;
      } catch (const std::exception& e) {
        written = false;
        log::get("app")->warn("Gönderim kaydı yazılamadı; program kapanırsa gönderim baştan başlamalı: {}", e.what());
      }
    }
    journal_written(written);
  };
  // A run that ended without its link leaves the journal written whole, its
  // steps folded in, for the retry or the next start.
  // A paused run keeps it whole too, with what its last calls marked after
  // the pause (their steps are no longer appended then).
  auto compact = [this, &cancel, &journal, &owner, &kept, &delivery, &journal_written] {
    if (cancel.is_set()) keep_paused(*delivery, cancel, owner);
    if (!journal || !kept) return;
    bool written = true;
    {
      std::lock_guard lock(journal_lock_);
      if (cancel.is_set()) return;
      try {
        journal->write(*delivery, owner);
      } catch (const std::exception& e) {
        written = false;
        log::get("app")->warn("Gönderim kaydı yazılamadı: {}", e.what());
      }
    }
    journal_written(written);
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
    keep_paused(*delivery, cancel, owner);
    return;  // whoever set the cancel event has changed the screen already
  } catch (const ApiError& e) {
    compact();
    if (e.status == 401) {
      if (e.code == "RECIPIENTS_UNAVAILABLE") {
        settle(Json{{"error", FEATURE_UNAVAILABLE}, {"canRetry", false}}, Failure::service);
      }
      return;  // any other 401 has signed out and shown the sign-in screen
    }
    settle(Json{{"error", e.message}, {"canRetry", true}}, e.status == 0 ? Failure::network : Failure::service);
    return;
  } catch (const UploadError& e) {
    compact();
    // A file that changed while it was sent fails again on every retry.
    const Failure kind = e.code == FILE_CHANGED       ? Failure::file
                         : e.code == UPLOAD_NETWORK_ERROR ? Failure::network
                                                          : Failure::service;
    settle(Json{{"error", e.message}, {"canRetry", e.code != FILE_CHANGED}}, kind);
    return;
  } catch (const FileReadError&) {
    compact();
    settle(Json{{"error", FILE_UNREADABLE}, {"canRetry", false}}, Failure::file);
    return;
  } catch (...) {
    compact();
    // A reply of the service that cannot be read, or any other failure no
    // text above describes: the run ends with the generic text and a retry.
    log::get("app")->error("Gönderim beklenmeyen bir hatayla durdu\n{}", log::trace(std::current_exception()));
    settle(Json{{"error", UNEXPECTED}, {"canRetry", true}}, Failure::unexpected);
    return;
  }
  // Over: no later run of this program can start before this worker ends.
  if (journal) {
    std::lock_guard lock(journal_lock_);
    journal->remove();
  }
  // The last calls (publication, link) are not stopped: the send may have
  // been paused, stopped or closed while they were under way, and the link
  // exists all the same. It is kept in the history whatever stopped the
  // send, before the screen says it is done, so that the done screen and
  // "Geçmiş" never disagree.
  record_history(*delivery, owner);
  // The worker is the only writer of the Delivery while the run lasts. A
  // pause gives way to the link; a stop ("Durdur") or a sign-out has moved
  // the screen on, and the link waits in the history.
  Json done{{"screen", "done"},
            {"url", url ? Json(*url) : Json(nullptr)},
            {"title", delivery->title ? Json(*delivery->title) : Json(nullptr)},
            {"progress", nullptr},
            {"sentTo", delivery->recipients.size()}};
  bool shown = false;
  {
    std::lock_guard lock(lock_);
    const bool paused_here = paused_ && paused_.get() == &cancel;
    if (!cancel.is_set() || paused_here) {
      if (paused_here) {
        paused_.reset();
        done["paused"] = false;
      }
      shown = merge(done, nullptr);
    }
  }
  if (shown) render();
}

void Controller::pause() {
  {
    std::lock_guard lock(lock_);
    if (!upload_alive_ || !upload_alive_->is_set() || paused_ || !state_["error"].is_null() ||
        state_["screen"] != "uploading") {
      return;
    }
    paused_ = cancel_;
    state_["paused"] = "pausing";
    cancel_->set();
  }
  render();
}

void Controller::keep_paused(const Delivery& delivery, const Event& cancel, const JournalOwner& owner) {
  std::lock_guard lock(lock_);
  if (paused_.get() != &cancel || !run_journaled_ || !delivery.transfer_id) return;
  auto journal = journal_file();
  if (!journal) return;
  bool written = true;
  {
    std::lock_guard hold(journal_lock_);
    try {
      journal->write(delivery, owner);
    } catch (const std::exception& e) {
      written = false;
      log::get("app")->warn("Duraklatılan gönderimin kaydı yazılamadı: {}", e.what());
    }
  }
  journal_failed_ = !written;
  state_["journalFailed"] = !written;
}

void Controller::pause_settled(const Event& cancel) {
  {
    std::lock_guard lock(lock_);
    if (paused_.get() != &cancel) return;
    state_["paused"] = true;
    state_["progress"]["speed"] = nullptr;  // nothing moves while paused
    state_["progress"]["secondsLeft"] = nullptr;
  }
  render();
}

void Controller::continue_send() {
  std::lock_guard lock(lock_);
  if (!paused_ || state_["paused"] != true || !delivery_ || (upload_alive_ && upload_alive_->is_set())) return;
  paused_.reset();
  state_["paused"] = false;
  launch_run();
}

void Controller::on_upload_progress(std::int64_t done, std::int64_t total, const std::string& name,
                                    const Event& cancel) {
  {
    std::lock_guard lock(lock_);
    if (cancel.is_set()) return;
    rate_.add(options_.clock.monotonic(), done);
    state_["progress"] = progress_entry(done, total, name, &rate_);
  }
  render(false);
}

void Controller::attach_send_watch(SendWatch watch) {
  std::lock_guard lock(lock_);
  send_watch_ = std::move(watch);
}

void Controller::watch_run(SendEvent::Kind kind, const Event& cancel) {
  SendEvent event;
  event.kind = kind;
  SendWatch watch;
  {
    std::lock_guard lock(lock_);
    watch = send_watch_;
    if (!watch) return;
    event.notify = state_["settings"]["notifications"] != false;
    // A run that was stopped tells nothing, unless it ended on the done
    // screen all the same (a pause that its link overtook).
    if (kind == SendEvent::Kind::finished && (!cancel.is_set() || state_["screen"] == "done")) {
      const Json& s = state_;
      if (s["screen"] == "done") {
        event.outcome = s["url"].is_string() ? SendEvent::Outcome::link : SendEvent::Outcome::recipients;
        event.sent = last_sent_;
        event.title = s["title"].is_string() ? s["title"].get<std::string>() : "";
        event.sent_to = s["sentTo"].is_number_integer() ? s["sentTo"].get<std::int64_t>() : 0;
      } else if (s["screen"] == "uploading" && s["error"].is_string()) {
        event.outcome = SendEvent::Outcome::failed;
        event.error = s["error"].get<std::string>();
        event.resumable = run_journaled_ && !journal_failed_;
        event.failure = failure_;
      }
    }
  }
  try {
    watch(event);  // outside the lock: it may talk to the desktop session
  } catch (const std::exception& e) {
    log::get("app")->warn("Gönderim bildirimi başarısız: {}", e.what());
  }
}

void Controller::reset() {
  bool keep = false;
  {
    std::lock_guard lock(lock_);
    cancel_->set();
    paused_.reset();
    state_["paused"] = false;
    keep = delivery_ && state_["screen"] != "done";
    take_queue(keep);  // a stopped send keeps its files
    delivery_.reset();
    transfer_id_.reset();
    recipients_.clear();
    state_["screen"] = "select";
    state_["url"] = nullptr;
    state_["title"] = nullptr;
    state_["progress"] = nullptr;
    state_["error"] = nullptr;
    state_["canRetry"] = false;
    state_["journalFailed"] = false;
    journal_failed_ = false;
    state_["skipped"] = Json::array();
    state_["sentTo"] = 0;
    // A new send starts with the lifetime chosen in the settings; a stopped
    // one keeps the lifetime it was given, with its files.
    if (!keep) state_["days"] = default_days();
    sync_files();
    sync_recipients();
    // The stopped run no longer writes the journal once its cancel event is set.
    if (!pending_resume_) remove_journal();
  }
  if (keep) drop_vanished();  // a file that vanished would fail the next send at once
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
  std::optional<DownloadedRelease> downloaded;
  {
    std::lock_guard lock(lock_);
    const auto& update = state_["update"];
    waiting = update.is_object() && update.value("phase", Json()) == "waiting";
    if (waiting) downloaded = std::exchange(waiting_install_, std::nullopt);
  }
  if (downloaded) {
    // Downloaded while the send ran: only the hand-over is left (and waits
    // again should another send have started since).
    auto self = shared_from_this();
    start_thread("norv-update", [self, downloaded = std::move(*downloaded)] {
      self->run_update_step([&] { return self->hand_over_when_idle(downloaded.release, downloaded.file); });
    });
  } else if (waiting) {
    update_now();
  }
}

}  // namespace norv
