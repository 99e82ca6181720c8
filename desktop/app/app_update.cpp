// The Controller's side of self-update: the periodic check, the banner that
// the page draws from the state's `update` map, and one install at a time.
//
//   check ─► newer? ─► tried before ─► "error" (nothing is installed)
//                   ─► mandatory ─► upload running? "waiting" ─► after_upload ─┐
//                                                 otherwise ──────────────────┤
//                   ─► optional, not put off ─► "available" ─► update_now ◄───┘
//   update_now ─► "downloading" (percent) ─► send running? "waiting" ─► after_upload ─┐
//                                          ─► "installing" ◄──────────────────────────┘
//              ─► updateAttempt ─► install ─► exit hook            any failure ─► "error"
//   While "downloading" or "installing", no send starts.
//
// Linux (and the other freedesktop systems) installs by hand: a newer
// release, mandatory or not, is "available" with `manual` set, and the
// banner's one action opens the download page; update_now does nothing.

#include <exception>

#include "app/app.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"

namespace norv {

namespace {

constexpr const char* ALREADY_TRIED = "Güncelleme kurulamadı. İndirme sayfasından yeni sürümü elle kurun.";
constexpr const char* UNEXPECTED_FAILURE = "Güncelleme yapılamadı. İndirme sayfasından elle kurun.";
constexpr const char* UPDATES_FOLDER = "updates";

std::shared_ptr<spdlog::logger> update_log() { return log::get("app"); }

}  // namespace

void Controller::attach_exit(std::function<void()> exit_hook) {
  std::lock_guard lock(lock_);
  exit_hook_ = std::move(exit_hook);
}

void Controller::start_update_checks() { start_update_checks(options_.check_interval); }

void Controller::start_update_checks(double interval) {
  if (!manifest_url_ || manifest_url_->empty()) return;
  std::shared_ptr<Event> stop;
  {
    std::lock_guard lock(update_lock_);
    if (checker_started_) return;
    checker_started_ = true;
    checker_stop_ = std::make_shared<Event>();
    stop = checker_stop_;
  }
  // Between two checks the thread holds the Controller only weakly.
  std::weak_ptr<Controller> weak = weak_from_this();
  start_thread("norv-update-check", [weak, stop, interval] {
    while (!stop->is_set()) {
      if (auto self = weak.lock()) {
        self->check_update();
      } else {
        return;
      }
      if (stop->wait_for(std::chrono::duration<double>(interval))) return;
    }
  });
}

void Controller::stop_update_checks() {
  std::lock_guard lock(update_lock_);
  if (checker_stop_) checker_stop_->set();
}

void Controller::check_update() {
  if (!manifest_url_ || manifest_url_->empty()) return;
  std::optional<Release> found;
  try {
    const std::string platform = platform_key(options_.settings.system);
    if (options_.updates.fetch) {
      found = options_.updates.fetch(client_->http(), *manifest_url_, platform);
    } else {
      found = fetch_release(client_->http(), *manifest_url_, platform);
    }
  } catch (const UpdateError& e) {
    update_log()->info("Güncelleme denetimi: {}", e.message);
    return;
  } catch (const std::exception&) {
    update_log()->warn("Güncelleme denetiminde beklenmeyen hata\n{}", log::trace(std::current_exception()));
    return;
  }
  // A release that is not newer (withdrawn, or installed by now) leaves the banner as it is.
  if (!found || !found->is_newer_than(current_version())) return;
  const bool mandatory = found->is_mandatory_for(current_version());

  Json prefs;
  {
    std::lock_guard lock(prefs_lock_);
    prefs = settings::load_prefs(options_.settings);
  }
  auto attempt = prefs.is_object() ? prefs.find("updateAttempt") : prefs.end();
  if (prefs.is_object() && attempt != prefs.end() && *attempt == found->version) {
    update_log()->warn("Güncelleme {} daha önce denendi, sürüm hâlâ {}", found->version, current_version());
    {
      std::lock_guard lock(lock_);
      release_ = found;
    }
    set_update({{"phase", "error"}, {"mandatory", mandatory}, {"error", ALREADY_TRIED}});
    return;
  }

  bool dismissed;
  {
    std::lock_guard lock(lock_);
    release_ = found;
    dismissed = dismissed_ == found->version;
  }
  update_log()->info("Yeni sürüm: {} (zorunlu: {})", found->version, mandatory ? "True" : "False");
  if (installs_by_hand()) {
    // The package manager owns the installed files: the banner only offers
    // the download page, a mandatory release as well.
    if (mandatory || !dismissed) set_update({{"phase", "available"}, {"mandatory", mandatory}, {"manual", true}});
    return;
  }
  if (mandatory) {
    start_mandatory();
    return;
  }
  bool running;
  {
    std::lock_guard lock(update_lock_);
    running = update_running_;
  }
  if (!dismissed && !running) set_update({{"phase", "available"}, {"mandatory", false}});
}

bool Controller::merge_update(const Json& changes) {
  std::lock_guard lock(lock_);
  if (!release_) return false;
  Json map = state_["update"].is_object() ? state_["update"] : Json::object();
  map["version"] = release_->version;
  map["notes"] = release_->notes;
  for (auto it = changes.begin(); it != changes.end(); ++it) map[it.key()] = it.value();
  if (!map.contains("percent")) map["percent"] = 0;
  if (!map.contains("error")) map["error"] = nullptr;
  state_["update"] = std::move(map);
  return true;
}

void Controller::set_update(const Json& changes) {
  if (merge_update(changes)) render();
}

void Controller::start_mandatory() {
  bool waiting;
  {
    // The same lock as the end of a run's worker: either the run is still
    // alive and after_upload will find "waiting", or it has ended already.
    std::lock_guard lock(lock_);
    waiting = upload_alive_ && upload_alive_->is_set();
    if (waiting) merge_update({{"phase", "waiting"}, {"mandatory", true}});
  }
  if (waiting) {
    render();
  } else {
    update_now();
  }
}

bool Controller::installs_by_hand() const { return options_.settings.system == System::other; }

void Controller::update_now() {
  if (installs_by_hand()) return;  // nothing is installed without the user on these systems
  std::optional<Release> release;
  {
    std::lock_guard lock(lock_);
    if (!release_ || (upload_alive_ && upload_alive_->is_set())) return;
    release = release_;
  }
  {
    std::lock_guard lock(update_lock_);
    if (update_running_) return;
    update_running_ = true;
  }
  set_update({{"phase", "downloading"},
              {"mandatory", release->is_mandatory_for(current_version())},
              {"percent", 0},
              {"error", nullptr}});
  auto self = shared_from_this();
  start_thread("norv-update", [self, release = *release] { self->run_update(release); });
}

void Controller::run_update(const Release& release) {
  run_update_step([&] {
    const auto folder = settings::data_dir(options_.settings) / UPDATES_FOLDER;
    const DownloadProgress progress = [this](std::int64_t done, std::int64_t total) { update_progress(done, total); };
    std::filesystem::path file = options_.updates.download
                                     ? options_.updates.download(client_->http(), release, folder, progress)
                                     : download(client_->http(), release, folder, progress);
    return hand_over_when_idle(release, file);
  });
}

void Controller::run_update_step(const std::function<bool()>& step) {
  bool waits = false;
  try {
    waits = !step();
  } catch (const UpdateError& e) {
    update_log()->warn("Güncelleme başarısız: {}", e.message);
    set_update({{"phase", "error"}, {"error", e.message}});
  } catch (const std::exception&) {
    update_log()->error("Güncellemede beklenmeyen hata\n{}", log::trace(std::current_exception()));
    set_update({{"phase", "error"}, {"error", UNEXPECTED_FAILURE}});
  }
  if (waits) return;
  std::lock_guard lock(update_lock_);
  update_running_ = false;
}

bool Controller::hand_over_when_idle(const Release& release, const std::filesystem::path& file) {
  bool sending;
  {
    // The same lock as start(): either the send began before this and the
    // hand-over waits for it, or "installing" is set before it can begin.
    std::lock_guard lock(lock_);
    sending = upload_alive_ && upload_alive_->is_set();
    if (sending) {
      waiting_install_ = DownloadedRelease{release, file};
      merge_update({{"phase", "waiting"}, {"percent", 100}});
    } else {
      merge_update({{"phase", "installing"}, {"percent", 100}});
    }
  }
  render();
  if (sending) {
    update_log()->info("Güncelleme {} gönderim bitince kurulacak", release.version);
    return false;
  }
  // Written before the hand-over: a program that comes back on the old
  // version does not try this release again by itself.
  set_pref("updateAttempt", release.version);
  update_log()->info("Güncelleme {} kuruluyor", release.version);
  std::function<void()> exit_hook;
  {
    std::lock_guard lock(lock_);
    exit_hook = exit_hook_;
  }
  if (options_.updates.install) {
    options_.updates.install(file, exit_hook);
  } else {
    install(file, exit_hook);
  }
  return true;
}

bool Controller::update_holds_sends_locked() const {
  const auto it = state_.find("update");
  if (it == state_.end() || !it->is_object()) return false;
  const Json phase = it->value("phase", Json());
  return phase == "downloading" || phase == "installing";
}

void Controller::update_progress(std::int64_t done, std::int64_t total) {
  const std::int64_t percent = total > 0 ? done * 100 / total : 0;
  {
    std::lock_guard lock(lock_);
    const Json& map = state_["update"];
    if (map.is_object() && map.contains("percent") && map["percent"] == percent) return;
  }
  set_update({{"percent", percent}});
}

void Controller::dismiss_update() {
  {
    std::lock_guard lock(lock_);
    if (!release_ || release_->is_mandatory_for(current_version())) return;
    dismissed_ = release_->version;
    state_["update"] = nullptr;
  }
  render();
}

void Controller::open_download_page() { options_.open_url(DOWNLOAD_PAGE_URL); }

}  // namespace norv
