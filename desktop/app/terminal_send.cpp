// norvane send: the window's send, driven from a terminal (app/terminal.hpp).

#include <algorithm>
#include <system_error>

#include "app/terminal.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "light/cli.hpp"
#include "light/utf8_path.hpp"
#include "recipients/recipients.hpp"
#include "send/uploader.hpp"

namespace norv {

namespace fs = std::filesystem;

namespace {

constexpr const char* STORAGE_BLOCKED =
    "Bu çalışma alanı dosya kabul edemiyor: depolama bağlantısı gerekli. Yöneticinizden depolamayı bağlamasını "
    "isteyin.";
constexpr const char* RUN_AGAIN = "Sürdürmek için aynı komutu yeniden çalıştırın.";

// Null, numbers and other non-text values give an empty string instead of throwing, so a missing
// field can be tested as empty.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The listed workspaces whose id is `wanted`, or else whose name is.
std::vector<Json> matching(const Json& workspaces, const std::string& wanted) {
  // An id match wins over any name match: with "a1" as one workspace's id and another's name, only
  // the first is returned. Names may repeat, so the caller has to handle none, one and several.
  std::vector<Json> by_id, by_name;
  for (const auto& w : workspaces) {
    if (text_of(w.value("id", Json())) == wanted) by_id.push_back(w);
    else if (text_of(w.value("name", Json())) == wanted) by_name.push_back(w);
  }
  return by_id.empty() ? by_name : by_id;
}

std::string workspace_list(const Json& workspaces) {
  std::string out;
  for (const auto& w : workspaces) {
    out += "\n  " + text_of(w.value("name", Json())) + " (" + text_of(w.value("id", Json())) + ")";
  }
  return out;
}

}  // namespace

// Runs one send to its end on the calling thread and gives the exit status. The order matters:
// argument and file checks, session, controller with its journal, files, account, then the
// unfinished send or a newly prepared one, and last the wait for the end reported through watch_.
int Terminal::send(const TerminalArgs& args) {
  const settings::Context& ctx = options_.settings;
  // What can be told without the network comes first.
  if (args.days && std::find(settings::EXPIRY_DAYS.begin(), settings::EXPIRY_DAYS.end(), *args.days) ==
                       settings::EXPIRY_DAYS.end()) {
    output_->message("--days için " + lifetimes_text(settings::EXPIRY_DAYS) + " gün verin.\n" + usage_hint("send"));
    return exit_status::USAGE;
  }
  for (const auto& to : args.to) {
    if (!email_recipient(to)) {
      output_->message("Geçerli bir e-posta adresi değil: " + to + "\n" + usage_hint("send"));
      return exit_status::USAGE;
    }
  }
  std::error_code no_cwd;
  const fs::path cwd = options_.cwd.empty() ? fs::current_path(no_cwd) : options_.cwd;
  const std::vector<std::string> files = absolute_paths(args.files, cwd);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symbolic link passes here. A
    // missing path may set ec too; that code is let through so that the exists check can word it
    // as not found.
    auto status = fs::symlink_status(path_of_utf8(files[i]), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      output_->message("Okunamadı: " + args.files[i] + " (" + ec.message() + ")");
      return exit_status::FILE_UNREADABLE;
    }
    if (!fs::exists(status)) {
      output_->message("Dosya ya da klasör bulunamadı: " + args.files[i]);
      return exit_status::FILE_UNREADABLE;
    }
  }
  auto tokens = session_tokens();
  if (!tokens) return exit_status::NOT_SIGNED_IN;

  const std::string server = settings::server_url(ctx);
  // Server, absolute paths, lifetime, addresses and workspace choose the folder, so the same
  // command run again comes back to the journal of its unfinished send.
  const fs::path journal =
      send_journal_folder(settings::data_dir(ctx), server, files, args.days, args.to, args.workspace);
  auto controller = make_controller(*tokens, true, journal);
  if (!controller->client()->token()) return not_signed_in();
  // Leaves before any file is added and without removing the folder, which the other run is still
  // using.
  if (!controller->holds_journal()) {
    output_->message("Aynı gönderim şu anda başka bir yerde sürüyor (aynı komut başka bir terminalde ya da "
                     "betikte çalışıyor). O bitince yeniden deneyin.");
    return exit_status::FAILED;
  }

  controller->add_paths(files);
  {
    const Json s = controller->snapshot();
    bool unreadable = false;
    for (const auto& skipped : s["skipped"]) {
      const std::string text = text_of(skipped);
      output_->message("Atlandı: " + text);
      // The reason is recognised by the text's ending, so it must stay the last, parenthesised
      // part of a skipped entry. One unreadable file stops the send, but only after every skipped
      // entry has been told.
      unreadable = unreadable || text.ends_with(std::string("(") + SKIP_UNREADABLE + ")");
    }
    if (unreadable) {
      output_->message("Okunamayan dosyalar var; gönderim başlamadı.");
      return exit_status::FILE_UNREADABLE;
    }
    if (s["files"].empty()) {
      output_->message("Gönderilecek dosya yok.");
      return exit_status::FILE_UNREADABLE;
    }
  }

  // The account, this command's unfinished send and the workspaces, the
  // last workspace (or the sole one) checked: all on this thread.
  controller->load_account();
  Json s = controller->snapshot();
  if (s.value("screen", "") == "signin") return failed();

  bool resuming = false;
  if (s["resume"].is_object()) {
    if (s["resume"]["error"].is_null()) {
      resuming = true;
      output_->message("Yarım kalan gönderim sürdürülüyor: " + std::to_string(s["resume"].value("count", 0)) +
                       " dosya, " + text_of(s["resume"]["left"]) + " kaldı.");
    } else {
      output_->message(text_of(s["resume"]["error"]) + " Gönderim baştan başlıyor.");
      controller->discard_resume();
    }
  }

  // A resumed send skips the workspace, lifetime and address steps; those same arguments already
  // chose its journal.
  if (!resuming) {
    if (args.workspace) {
      std::vector<Json> found = matching(s["workspaces"], *args.workspace);
      if (found.empty()) {
        // Past the first page of the list: the service's search.
        controller->load_workspaces(*args.workspace);
        s = controller->snapshot();
        if (!s["error"].is_null()) return failed();
        found = matching(s["workspaces"], *args.workspace);
      }
      if (found.size() > 1) {
        Json list = Json::array();
        for (const auto& w : found) list.push_back(w);
        output_->message("Bu adla birden çok çalışma alanı var; kimliğini verin:" + workspace_list(list));
        return exit_status::USAGE;
      }
      // Not listed under that name: taken as an id, for the service to accept or refuse.
      const std::string id = found.empty() ? *args.workspace : text_of(found.front()["id"]);
      if (s["workspaceId"] != id || s["workspaceReady"] != true) {
        controller->select_workspace(id);
        // Ends on readiness, on an error, or when the chosen workspace is not `id`.
        // select_workspace must therefore have put `id` in the state before it returns, or the
        // wait would end at once. The snapshot after this block tells which case it was.
        wait_state([&](const Json& now) {
          return now["workspaceId"] != id || now["workspaceReady"] == true || !now["error"].is_null();
        });
      }
    }
    s = controller->snapshot();
    if (!s["error"].is_null()) return failed();
    if (text_of(s["workspaceId"]).empty()) {
      output_->message("Çalışma alanı seçilmedi: --workspace ile adını ya da kimliğini verin." +
                       workspace_list(s["workspaces"]));
      return exit_status::USAGE;
    }
    if (s["storageBlocked"] == true) {
      output_->message(STORAGE_BLOCKED);
      return exit_status::REFUSED;
    }
    if (args.days) controller->set_days(*args.days);
    for (const auto& to : args.to) {
      if (auto refused = controller->add_email(to)) {
        output_->message(*refused + "\n" + usage_hint("send"));
        return exit_status::USAGE;
      }
    }
  }

  {
    // Set before resume or start is called, so the flag already holds while they run.
    std::lock_guard lock(watch_->mutex);
    watch_->sending = true;  // from now on an interrupt pauses the send
  }
  if (resuming) {
    controller->resume();
  } else {
    controller->start();
  }
  // A short send may already be over here, which is no failure: with `finished` set, the loop
  // below picks the event up at once.
  if (!controller->is_uploading()) {
    std::lock_guard lock(watch_->mutex);
    if (!watch_->finished) {
      output_->message(resuming ? "Yarım kalan gönderim sürdürülemedi." : "Gönderim başlatılamadı.");
      return exit_status::FAILED;
    }
  }
  log::get("terminal")->info("Terminalden gönderim: {} dosya", controller->snapshot()["files"].size());

  // Until the run ends; the first interrupt pauses it.
  bool paused = false;
  std::optional<SendEvent> finished;
  for (;;) {
    bool pause_now = false;
    {
      std::unique_lock lock(watch_->mutex);
      // The !paused part keeps the loop from spinning: the interrupt count is not reset here, so
      // after the first pause only the end may wake the thread. When both hold, the end wins and
      // no pause is requested.
      watch_->cv.wait(lock, [&] { return watch_->finished || (watch_->interrupts > 0 && !paused); });
      if (watch_->finished) {
        finished = watch_->finished;
        break;
      }
      pause_now = true;
    }
    if (pause_now) {
      // Called with the mutex released, so the end can be recorded meanwhile. Pausing does not
      // leave the loop; the finished event does.
      controller->pause();
      paused = true;
    }
  }
  output_->clear_progress(true);

  switch (finished->outcome) {
    case SendEvent::Outcome::link:
    case SendEvent::Outcome::recipients: {
      const bool link = finished->outcome == SendEvent::Outcome::link;
      // These defaults keep the same five keys in the JSON when no history entry came with the
      // event.
      Json result{{"link", nullptr}, {"transferId", nullptr}, {"expiresAt", nullptr}, {"fileCount", 0}, {"bytes", 0}};
      if (finished->sent) {
        const HistoryEntry& e = *finished->sent;
        result = Json{{"link", e.url ? Json(*e.url) : Json(nullptr)},
                      {"transferId", e.transfer_id ? Json(*e.transfer_id) : Json(nullptr)},
                      {"expiresAt", e.expires_at ? Json(iso(*e.expires_at)) : Json(nullptr)},
                      {"fileCount", e.file_count},
                      {"bytes", e.total_bytes}};
      }
      if (!link) result["sentTo"] = finished->sent_to;
      if (args.json) {
        output_->result(result.dump() + "\n");
      } else if (link) {
        // Standard output carries just the link or the JSON; a send to recipients without
        // args.json writes nothing there.
        output_->result(text_of(controller->snapshot()["url"]) + "\n");
      }
      if (!link) output_->message("Gönderim tamamlandı; " + std::to_string(finished->sent_to) + " alıcıya gönderildi.");
      std::error_code ignored;
      fs::remove_all(journal, ignored);  // its lock file: the journal itself is gone
      return exit_status::OK;
    }
    case SendEvent::Outcome::failed: {
      // Read before reset is called, which may change the state. The journal is kept only when
      // both the state and the event allow another try.
      const bool keep = controller->snapshot()["canRetry"] == true && finished->resumable;
      const int status = failed("Gönderim durdu: ");
      if (keep) {
        output_->message(RUN_AGAIN);
      } else {
        controller->reset();  // nothing to resume: the next run starts afresh
        std::error_code ignored;
        fs::remove_all(journal, ignored);
      }
      return status;
    }
    case SendEvent::Outcome::none:
      break;
  }
  // Reached with outcome none. A send that completes before the pause takes hold has already
  // returned OK above, so it is not reported as interrupted.
  if (paused) {
    output_->message(std::string("Gönderim durduruldu. ") +
                     (controller->can_resume_later() ? RUN_AGAIN : "Gönderim kaydı yazılamadığı için baştan başlaması gerekir."));
    return exit_status::INTERRUPTED;
  }
  // Stopped from elsewhere: the service ended the sign-in.
  return failed();
}

}  // namespace norv
