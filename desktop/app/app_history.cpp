// Past sends ("Geçmiş"): the history file of the data folder as the page
// shows it, for the signed-in account and server.

#include <algorithm>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace norv {

namespace {

// What the page draws of an entry. Times go as ISO texts: the page says how
// long a link has left by its own clock, so the words stay right while the
// window stays open.
Json entry_state(const HistoryEntry& e) {
  return Json{{"id", e.id},
              {"sentAt", iso(e.sent_at)},
              {"workspace", e.workspace_name},
              {"count", e.file_count},
              {"size", format_bytes(e.total_bytes)},
              {"bytes", e.total_bytes},
              {"names", e.names},
              {"url", e.url ? Json(*e.url) : Json(nullptr)},
              {"expiresAt", e.expires_at ? Json(iso(*e.expires_at)) : Json(nullptr)},
              {"recipients", e.recipients}};
}

// Only a web address is ever handed to the browser, whatever the file holds.
bool web_address(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

}  // namespace

std::optional<HistoryFile> Controller::history_file() const {
  try {
    return HistoryFile(settings::data_dir(options_.settings));
  } catch (const std::exception& e) {
    log::get("app")->warn("Gönderim geçmişinin klasörü açılamadı: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<HistoryEntry>> Controller::change_history(
    const std::function<std::vector<HistoryEntry>(HistoryFile&)>& change, const char* failure) const {
  auto file = history_file();
  if (!file) return std::nullopt;
  try {
    return change(*file);
  } catch (const std::exception& e) {
    log::get("app")->warn("{}: {}", failure, e.what());
    return std::nullopt;
  }
}

void Controller::sync_history_locked() {
  Json list = Json::array();
  for (const auto& e : history_) list.push_back(entry_state(e));
  state_["history"] = std::move(list);
}

void Controller::load_history(const std::string& account) {
  const JournalOwner owner{options_.server_url, account};
  std::vector<HistoryEntry> entries;
  {
    std::lock_guard hold(history_lock_);
    auto file = history_file();
    if (!file) return;
    try {
      entries = entries_of(file->read(), owner);
    } catch (const HistoryError& e) {
      log::get("app")->warn("Gönderim geçmişi bozuk, kenara kondu ({}): {}", file->path().filename().string(),
                            e.what());
      file->set_aside();
    } catch (const std::exception& e) {
      // Not readable this time: left as it is for a later start.
      log::get("app")->warn("Gönderim geçmişi okunamadı: {}", e.what());
    }
    std::lock_guard lock(lock_);
    history_ = std::move(entries);
    history_owner_ = owner;
    sync_history_locked();
  }
  render();
}

void Controller::record_history(const Delivery& delivery, const JournalOwner& owner) {
  HistoryEntry entry;
  entry.id = new_file_id();
  entry.owner = owner;
  entry.sent_at = options_.clock.wall();
  entry.workspace_id = delivery.workspace_id;
  entry.file_count = static_cast<std::int64_t>(delivery.files.size());
  for (const auto& f : delivery.files) {
    entry.total_bytes += f->size;
    if (entry.names.size() < HISTORY_NAMES) entry.names.push_back(f->name);
  }
  entry.url = delivery.url;
  if (delivery.url) entry.expires_at = entry.sent_at + delivery.days * 86400.0;
  entry.transfer_id = delivery.transfer_id;
  {
    std::lock_guard lock(lock_);
    const auto& name = state_["workspaceName"];
    entry.workspace_name = name.is_string() ? name.get<std::string>() : "";
    // The labels the list showed; a resumed send knows its recipients by their records only.
    for (const auto& input : delivery.recipients) {
      auto shown = std::find_if(recipients_.begin(), recipients_.end(), [&](const Recipient& r) { return r.input == input; });
      if (shown != recipients_.end()) entry.recipients.push_back(shown->label);
      else if (input.contains("email") && input["email"].is_string()) entry.recipients.push_back(input["email"]);
      else entry.recipients.push_back("");
    }
  }
  std::lock_guard hold(history_lock_);
  auto written = change_history([&](HistoryFile& file) { return file.add(entry); }, "Gönderim geçmişe yazılamadı");
  std::lock_guard lock(lock_);
  last_sent_ = entry;
  // Another account signed in meanwhile: shown at this one's next sign-in.
  if (history_owner_ && *history_owner_ != owner) return;
  history_owner_ = owner;
  if (written) {
    history_ = entries_of(*written, owner);
  } else {
    history_.insert(history_.begin(), entry);  // shown for this run at least
  }
  sync_history_locked();
}

void Controller::remove_history(const std::string& id) {
  {
    std::lock_guard hold(history_lock_);
    std::optional<JournalOwner> owner;
    {
      std::lock_guard lock(lock_);
      owner = history_owner_;
    }
    if (!owner) return;
    auto written = change_history([&](HistoryFile& file) { return file.remove(id, *owner); },
                                  "Gönderim geçmişten kaldırılamadı");
    std::lock_guard lock(lock_);
    if (history_owner_ != owner) return;
    if (written) {
      history_ = entries_of(*written, *owner);
    } else {
      std::erase_if(history_, [&](const HistoryEntry& e) { return e.id == id; });
    }
    sync_history_locked();
  }
  render();
}

void Controller::open_history(const std::string& id) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(lock_);
    for (const auto& e : history_) {
      if (e.id == id) url = e.url;
    }
  }
  if (url && web_address(*url)) options_.open_url(*url);
}

}  // namespace norv
