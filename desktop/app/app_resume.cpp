// Resuming a send that an earlier run of the program left unfinished: the
// journal read after sign-in, the offer once its workspace is checked, the
// resume of the same transfer and discarding it.

#include <exception>

#include "app/app.hpp"
#include "base/files.hpp"
#include "send/journal.hpp"
#include "base/log.hpp"

namespace norv {

namespace {

std::string changed_message(const std::string& name) {
  return name + " değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez.";
}

}  // namespace

std::optional<JournalFile> Controller::journal_file() {
  if (!options_.journal) return std::nullopt;
  std::optional<JournalFile> file;
  try {
    if (options_.journal_folder.empty()) {
      file.emplace(settings::data_dir(options_.settings));
    } else {
      std::filesystem::create_directories(options_.journal_folder);
      file.emplace(options_.journal_folder);
    }
  } catch (const std::exception& e) {
    log::get("app")->warn("Veri klasörü açılamadı; gönderim kaydı tutulmuyor: {}", e.what());
    return std::nullopt;
  }
  std::lock_guard lock(journal_lock_);
  // Another window of this user owns the journal: this one keeps out of it, silently.
  if (!journal_hold_) journal_hold_ = file->lock();
  if (!journal_hold_) return std::nullopt;
  return file;
}

bool Controller::holds_journal() { return journal_file().has_value(); }

void Controller::remove_journal() {
  auto journal = journal_file();
  if (!journal) return;
  std::lock_guard lock(journal_lock_);
  journal->remove();
}

void Controller::load_journal(const std::string& account) {
  bool own_send = false;
  {
    std::lock_guard lock(lock_);
    // A running send writes the journal in place: it stays where it is.
    if (upload_alive_ && upload_alive_->is_set()) return;
    own_send = delivery_ || pending_resume_;  // this run has a send of its own, or the offer is made
  }
  auto file = journal_file();
  if (!file) return;
  const JournalOwner mine{options_.server_url, account};
  // The journal in place, when it is this owner's; one of another account or
  // server goes aside under its owner's name, and this owner's own comes back.
  std::optional<Journal> journal;
  for (bool taken_back = false;;) {
    std::optional<std::string> text;
    try {
      std::lock_guard lock(journal_lock_);
      text = file->read();
    } catch (const JournalReadError& e) {
      // Another program may hold it open for a moment: it stays for the next start.
      log::get("app")->warn("Yarım kalan gönderimin kaydı şu an okunamadı; dokunulmadı ({}): {}",
                            file->path().filename().string(), e.what());
      return;
    }
    if (text) {
      try {
        Journal read = parse_journal(*text);
        if (read.owner == mine) {
          journal = std::move(read);
          break;
        }
        if (taken_back) throw JournalError("the journal kept for this account belongs to another");
        std::lock_guard lock(journal_lock_);
        file->keep_for(read.owner);
        log::get("app")->info("Başka bir hesabın yarım kalan gönderimi sahibine saklandı");
      } catch (const JournalError& e) {
        log::get("app")->warn("Yarım kalan gönderimin kaydı kullanılamıyor, kenara kondu ({}): {}",
                              file->path().filename().string(), e.what());
        std::lock_guard lock(journal_lock_);
        file->set_aside();
        return;
      } catch (const std::filesystem::filesystem_error& e) {
        // Left in place: nothing is offered, and it is kept for its owner next time.
        log::get("app")->warn("Başka bir hesabın yarım kalan gönderimi saklanamadı: {}", e.what());
        return;
      }
    }
    if (taken_back || own_send) return;
    std::lock_guard lock(journal_lock_);
    if (!file->take_back(mine)) return;
    taken_back = true;
  }
  if (own_send) return;
  // The files are read outside the state lock: up to 2 MiB of each.
  auto changed = changed_file(journal->delivery);
  log::get("app")->info("Yarım kalan gönderim bulundu: {} dosya", journal->delivery.files.size());
  {
    std::lock_guard lock(lock_);
    if (delivery_ || pending_resume_) return;
    if (state_["workspaceId"] != journal->delivery.workspace_id) {
      recipients_.clear();
      close_picker_locked();
      sync_recipients();
      state_["workspaceId"] = journal->delivery.workspace_id;
      state_["workspaceName"] = nullptr;
      state_["workspaceReady"] = false;
      state_["storageBlocked"] = false;
    }
    pending_resume_ = std::move(*journal);
    resume_changed_ = std::move(changed);
  }
  render();
}

void Controller::offer_resume_locked() {
  if (!pending_resume_ || (upload_alive_ && upload_alive_->is_set())) return;
  const Delivery& d = pending_resume_->delivery;
  if (state_["workspaceId"] != d.workspace_id || state_["workspaceReady"] != true ||
      state_["storageBlocked"] == true) {
    state_["resume"] = nullptr;
    return;
  }
  state_["resume"] = Json{{"count", d.files.size()},
                          {"left", format_bytes(bytes_left(d))},
                          {"error", resume_changed_ ? Json(changed_message(*resume_changed_)) : Json(nullptr)}};
}

void Controller::forget_resume_locked() {
  pending_resume_.reset();
  resume_changed_.reset();
  state_["resume"] = nullptr;
  // The history shown is the account's too; its file keeps the entries.
  history_.clear();
  history_owner_.reset();
  sync_history_locked();
}

void Controller::resume() {
  std::optional<Journal> journal;
  {
    std::lock_guard lock(lock_);
    if ((upload_alive_ && upload_alive_->is_set()) || update_holds_sends_locked() || !pending_resume_ ||
        resume_changed_ || !state_["resume"].is_object()) {
      return;
    }
    journal = pending_resume_;
  }
  // The files may have changed since the offer was made.
  auto changed = changed_file(journal->delivery);
  {
    std::lock_guard lock(lock_);
    if ((upload_alive_ && upload_alive_->is_set()) || update_holds_sends_locked() || !pending_resume_ ||
        pending_resume_->delivery.transfer_id != journal->delivery.transfer_id || !state_["resume"].is_object()) {
      return;
    }
    if (!changed) {
      log::get("app")->info("Yarım kalan gönderim sürdürülüyor");
      delivery_ = std::make_shared<Delivery>(std::move(journal->delivery));
      transfer_id_ = delivery_->transfer_id;
      pending_resume_.reset();
      state_["resume"] = nullptr;
      journal_failed_ = false;  // the journal it was read from
      state_["journalFailed"] = false;
      // Files listed before the resume wait for the next send.
      queue_.insert(queue_.begin(), files_.begin(), files_.end());
      files_ = delivery_->files;
      sync_files();
      launch_run();  // renders under the lock, as start does
      return;
    }
    resume_changed_ = changed;
    offer_resume_locked();
  }
  log::get("app")->warn("Yarım kalan gönderim sürdürülemedi: bir dosyası değişti");
  render();
}

void Controller::discard_resume() {
  {
    std::lock_guard lock(lock_);
    if (!pending_resume_) return;
    pending_resume_.reset();
    resume_changed_.reset();
    state_["resume"] = nullptr;
    // Under the state lock, so that no send starts and writes its own journal meanwhile.
    remove_journal();
  }
  log::get("app")->info("Yarım kalan gönderimden vazgeçildi");
  render();
}

}  // namespace norv
