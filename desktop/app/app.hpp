#pragma once

// The Controller: the one state map the page draws, and every operation the
// page reaches. Its state lock is never held over a network call, a dialog,
// a browser start or a push. Implementation split by concern:
//   app.cpp             construction, render, set, attach
//   app_account.cpp     sign-in, account and workspaces
//   app_files.cpp       the file list, the queue and the link lifetime
//   app_send.cpp        starting, retrying and resetting a send
//   app_resume.cpp      the journal of a send and its resume at a later start
//   app_recipients.cpp  recipients and the picker
//   app_update.cpp      update checks and prompts
//   app_settings.cpp    the settings panel: speed limit, default lifetime, notifications
//   app_history.cpp     past sends ("Geçmiş")

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/api.hpp"
#include "base/clock.hpp"
#include "send/history.hpp"
#include "send/journal.hpp"
#include "platform/opener.hpp"
#include "recipients/recipients.hpp"
#include "base/settings.hpp"
#include "base/threads.hpp"
#include "app/transfer_rate.hpp"
#include "update/updater.hpp"
#include "send/uploader.hpp"

namespace norv {

struct LocalFile;
class LoopbackLogin;
class TokenStore;

using ClientFactory = std::function<std::shared_ptr<ApiClient>(
    const std::string& server_url, std::optional<std::string> token, std::function<void()> on_unauthorized)>;
using LoginFactory = std::function<std::shared_ptr<LoopbackLogin>(const std::string& server_url)>;
using FilePtr = std::shared_ptr<const LocalFile>;

// The text shown for a failure that no other text describes; the failure
// itself goes to the log with its trace.
inline constexpr const char* UNEXPECTED =
    "Beklenmeyen bir hata oluştu. Yeniden deneyin; sürerse destek için desktop.log dosyasını gönderin "
    "(Windows: %APPDATA%\\Norvane, macOS: ~/Library/Application Support/Norvane).";

// The steps of an update that the Controller runs on its update threads;
// each unset one is the updater's own (fetch_release with the built-in key,
// download, install for the running system).
struct UpdateSteps {
  std::function<std::optional<Release>(net::Session& client, const std::string& manifest_url,
                                       const std::string& platform)>
      fetch;
  std::function<std::filesystem::path(net::Session& client, const Release& release,
                                      const std::filesystem::path& folder, const DownloadProgress& progress)>
      download;
  std::function<void(const std::filesystem::path& file, const std::function<void()>& exit_hook)> install;
};

// What kind of failure the state's `error` shows, for a front end that tells
// them apart (the terminal commands' exit statuses). `signed_out`: the
// sign-in ended or never completed; `network`: no answer from the service or
// storage; `service`: the service or storage answered with a refusal;
// `file`: a file could not be read or changed while it was sent.
enum class Failure { none, signed_out, network, service, file, unexpected };

// One run of a send as the desktop around the window sees it: the window run
// keeps the machine awake from `started` to `finished` and tells a user who
// looks elsewhere how the send ended. Both come on the run's worker thread;
// `finished` comes before a new run can start.
struct SendEvent {
  enum class Kind { started, finished };
  // What a finished run left on the screen. `none`: the run was stopped
  // (a new send, the window closing, a sign-out), nothing to tell.
  enum class Outcome { none, link, recipients, failed };
  Kind kind = Kind::started;
  Outcome outcome = Outcome::none;
  std::string title;         // link, recipients: the transfer's title
  std::int64_t sent_to = 0;  // recipients: how many recipient entries
  std::string error;         // failed: the message shown
  bool resumable = true;     // failed: its journal is written, so a later start can resume it
  bool notify = true;        // finished: the user wants desktop notifications
  Failure failure = Failure::none;  // failed: its kind
  // link, recipients: the send as the history keeps it (its link, transfer,
  // expiry, files and bytes); absent when it could not be recorded.
  std::optional<HistoryEntry> sent;
};
using SendWatch = std::function<void(const SendEvent&)>;

// What the Controller takes from its surroundings; every member has a
// production default, tests replace what they need.
struct ControllerOptions {
  std::string server_url;                     // validated already
  ClientFactory client_factory;               // default: ApiClient
  std::optional<std::string> manifest_url;    // absent: settings::update_url()
  settings::Context settings = settings::current();
  std::shared_ptr<TokenStore> tokens;         // default: the running system's store
  UrlOpener open_url;                         // default: system_url_opener()
  LoginFactory make_login;                    // default: LoopbackLogin
  Clock clock;
  double login_timeout = 900;                 // LOGIN_TIMEOUT_SECONDS
  // Seconds that storing a new token may take before the window says that
  // the system's keyring is asking the user something (keyringWaiting).
  double keyring_notice_delay = 1.0;
  double render_interval = 0.15;              // at most one progress render per interval
  double after_upload_delay = 0.1;            // the one-shot timer after every run
  UploaderOptions uploader;                   // back-off waits, jitter, clock of the upload engine
  double check_interval = CHECK_INTERVAL;     // seconds between two update checks
  UpdateSteps updates;
  // The folder of the send's journal; empty: the data folder, the window's.
  // A terminal send keeps its own, so that it and a window never share one.
  std::filesystem::path journal_folder;
  // False: no journal at all (a command that sends nothing): none is read,
  // offered, written or removed.
  bool journal = true;
  // Whether a new send keeps its workspace in "prefs.json" as the one the
  // next window starts with.
  bool remember_workspace = true;
};

// The settings panel's keys in "prefs.json" and their bounds.
inline constexpr const char* PREF_SPEED_LIMIT = "uploadLimit";      // MB/s, or null
inline constexpr const char* PREF_DEFAULT_DAYS = "defaultDays";
inline constexpr const char* PREF_NOTIFICATIONS = "notifications";
inline constexpr double MIN_SPEED_LIMIT = 0.1;    // MB/s
inline constexpr double MAX_SPEED_LIMIT = 10000;  // MB/s
inline constexpr const char* SPEED_LIMIT_MESSAGE = "Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı.";

// The state's `settings` map as "prefs.json" gives it; anything missing or
// out of bounds is its default (no limit, DEFAULT_EXPIRY_DAYS, notifications on).
[[nodiscard]] Json settings_from_prefs(const Json& prefs);

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(ControllerOptions options);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- window state ---
  // Every render hands its snapshot to `push` with a stamp that grows with
  // each copy of the state, in the order the copies were taken.
  using PushAction = std::function<void(const Json& snapshot, std::uint64_t stamp)>;
  void attach(PushAction push);
  void attach(std::function<void(const Json&)> push);  // stamps not wanted
  void render(bool force = true);
  void set(const Json& changes);  // a JSON object of key → new value
  [[nodiscard]] Json snapshot() const;  // a deep copy of the state map

  // --- account and workspaces ---
  void ready();
  // The account alone (GET /api/v1/me, its `email` into the state), failures
  // shown as load_account shows them; the e-mail, or absent after a failure.
  std::optional<std::string> load_me();
  void login();
  void cancel_login();
  void logout();
  void search_workspaces(const Json& query);
  void select_workspace(const Json& id);
  void open_web();
  void load_account();
  void unauthorized();
  void load_workspaces(const std::string& query);
  void check_workspace(const std::string& id);

  // --- files ---
  void set_days(const Json& days);
  void add_paths(const std::vector<std::string>& paths);
  void remove_file(const std::string& id);

  // --- sending ---
  void start();
  void retry();
  void reset();
  void open_transfer();
  // Pausing a running send: its part transfers stop at once (running PUTs are
  // cut; what the service verified stays verified), the transfer and its
  // journal stay, written whole, and the state's `paused` is "pausing" until
  // the run's worker has ended, then true. continue_send goes on with the
  // same transfer, sending only what the service lacks; reset() ("Durdur")
  // drops it. A paused send is no running send: closing keeps its journal and
  // the next start offers it as after a crash.
  //
  //   uploading ─► pause ─► "pausing" ─► worker ended ─► paused ─► continue_send ─► uploading
  //                                                           └─► reset, close
  void pause();
  void continue_send();
  [[nodiscard]] bool is_uploading() const;
  // Whether the current send could resume at the next start: this window
  // holds the journal and no journal write of the send has failed.
  [[nodiscard]] bool can_resume_later() const;
  // The kind of the failure that the state's `error` shows now.
  [[nodiscard]] Failure failure() const;
  void shutdown();
  void attach_send_watch(SendWatch watch);  // called on every run's worker

  // --- resuming a send that an earlier run left unfinished ---
  // After sign-in the journal is read (load_journal); once its workspace is
  // chosen and checked, the state's `resume` offers it. resume() continues
  // the same transfer; discard_resume() drops the journal.
  void load_journal(const std::string& account);
  // Whether this Controller holds its journal (taking it now when it can):
  // false when another program holds it or its folder cannot be made.
  [[nodiscard]] bool holds_journal();
  void resume();
  void discard_resume();

  // --- recipients ---
  // The list of a send and the picker of teams, members and recent
  // contacts. A picker load runs on a background thread; its answer is
  // applied only while it is the newest load of a picker still open.
  std::optional<std::string> add_email(const Json& text);  // an error text, or absent
  void remove_recipient(const std::string& key);
  void open_picker(const std::string& kind);
  void picker_search(const Json& query);
  void picker_page(const Json& page);
  void picker_toggle(const std::string& key, bool on);
  void picker_toggle_page(bool on);
  void picker_confirm();
  void picker_close();

  // --- updates ---
  // A check at once on the thread "norv-update-check" and then every
  // `interval` seconds (default: the options' check_interval) until
  // shutdown; only the first call with a manifest address starts it.
  void start_update_checks();
  void start_update_checks(double interval);
  void check_update();  // one check, on the calling thread
  void update_now();
  void dismiss_update();
  void open_download_page();
  void attach_exit(std::function<void()> exit_hook);

  // --- past sends ---
  // The state's `history`: the entries of the signed-in account and server,
  // newest first. Read after sign-in (load_history), added to when a send
  // ends with its link or reaches its recipients, emptied on signing out
  // (the file keeps them). A damaged file is set aside and the list is empty.
  void load_history(const std::string& account);
  void remove_history(const std::string& id);
  void open_history(const std::string& id);  // the entry's link in the browser

  // --- settings panel ---
  // The state's `settings` map: `speedLimit` (MB/s, or null for none),
  // `defaultDays` (the lifetime the file screen starts with) and
  // `notifications`. set_setting checks the value, applies it (a speed limit
  // reaches a running send at once) and keeps it in "prefs.json"; it returns
  // the user's text when the value is refused.
  std::optional<std::string> set_setting(const std::string& key, const Json& value);
  [[nodiscard]] int default_days() const;

  // --- preferences ---
  // Sets one key of "prefs.json", keeping the others; the load, change and
  // save of one writer never interleave with another's. A failure is ignored.
  void set_pref(const std::string& key, const Json& value);

  [[nodiscard]] std::shared_ptr<ApiClient> client() const { return client_; }
  [[nodiscard]] const std::string& server_url() const { return options_.server_url; }

 private:
  // Runs `body` on a new unnamed background thread, with a shared owner of
  // the Controller when there is one (otherwise it lives as long as the process).
  void in_background(std::function<void(Controller&)> body);
  // Called with the state lock held; copy lists into the state, no render.
  void sync_files();
  // With the state lock held, for a new send: the queue joins the file list.
  // After a finished send it is the new list; after a stopped or failed one
  // the send's files stay listed and the queue follows them, each path once.
  void take_queue(bool keep_listed);
  // Without the lock: listed files that are gone from the disk leave the
  // list, noted in `skipped` as unreadable. True when any left.
  bool drop_vanished();
  void sync_recipients();  // also redraws an open picker, whose rows depend on the list
  // The picker: a load of the current kind, query and page on a background
  // thread; the picker map (from the fields below) into the state and a render.
  void load_picker();
  void render_picker();
  void close_picker_locked();  // with the state lock held; no render
  [[nodiscard]] Json picker_entry() const;  // with the state lock held
  [[nodiscard]] bool listed(const std::string& key) const;  // in the recipient list; lock held
  void complete_login(const std::shared_ptr<LoopbackLogin>& attempt);  // on the sign-in's own thread
  // Stores a new token on a thread of its own: the desktop's keyring may ask
  // the user first (a password for a new keyring) and wait for the answer.
  // Nothing waits for it; after keyring_notice_delay the window says so.
  void keep_token(const std::string& token);
  // The update banner: `changes` over the current map (or a new one) with the
  // known release's version and notes; nothing without a release. merge_update
  // may be called with the state lock held and does not render.
  bool merge_update(const Json& changes);
  void set_update(const Json& changes);
  // Linux leaves installing to the user and the package manager.
  [[nodiscard]] bool installs_by_hand() const;
  void start_mandatory();
  void update_progress(std::int64_t done, std::int64_t total);
  void run_update(const Release& release);  // on "norv-update"
  // One step of an install on "norv-update": a failure becomes the banner's
  // error. The install counts as running until a step ends, unless the step
  // returned false (the hand-over waits for a send to end).
  void run_update_step(const std::function<bool()>& step);
  // Right before the hand-over, under the state lock: a send that runs now
  // puts the downloaded installer aside ("waiting", handed over by
  // after_upload); otherwise "installing" keeps a new send from starting and
  // the installer is handed over. False when it waits.
  bool hand_over_when_idle(const Release& release, const std::filesystem::path& file);
  // With the state lock held: an update downloads or is being handed over,
  // so the program may end at any moment and no send may start.
  [[nodiscard]] bool update_holds_sends_locked() const;
  void stop_update_checks();
  // Called with the state lock held: a new cancel event, the uploading
  // screen, and the worker "norv-upload" running the current Delivery.
  void launch_run();
  void run_delivery(const std::shared_ptr<Uploader>& uploader, const std::shared_ptr<Delivery>& delivery,
                    const Event& cancel, const JournalOwner& owner);
  // Writes `changes` into the state under the lock, unless the event
  // `unless` is set (checked under the same lock); true when written.
  bool merge(const Json& changes, const Event* unless, std::optional<Failure> failure = std::nullopt);
  // set() of changes that show a failure of `kind`.
  void show_failure(const Json& changes, Failure kind);
  // Runs `body` (the account's loads) with the failures of an account load
  // shown on the sign-in screen; false when one ended it.
  bool account_step(const std::function<void()>& body);
  void on_upload_progress(std::int64_t done, std::int64_t total, const std::string& name, const Event& cancel);
  void after_upload();
  // The journal of the data folder, held by this window from the first call
  // that could take its lock on; absent when the folder cannot be made or
  // another window holds the journal. Takes journal_lock_.
  [[nodiscard]] std::optional<JournalFile> journal_file();
  // Called with the state lock held: the offer into the state when the
  // chosen workspace is the journal's, checked and not blocked.
  void offer_resume_locked();
  void forget_resume_locked();  // signing out: the offer and the history shown belong to the account
  // On the worker, once a send ended with its link or its recipients: the
  // entry into the history file and the state. Takes history_lock_, then lock_.
  void record_history(const Delivery& delivery, const JournalOwner& owner);
  // With the state lock held: history_ into the state's `history`.
  void sync_history_locked();
  [[nodiscard]] std::optional<HistoryFile> history_file() const;
  // With history_lock_ held: `change` applied to the history file; the list
  // as written, or absent (logged with `failure`) when the file could not be
  // opened or written.
  [[nodiscard]] std::optional<std::vector<HistoryEntry>> change_history(
      const std::function<std::vector<HistoryEntry>(HistoryFile&)>& change, const char* failure) const;
  // Removes the journal; takes journal_lock_.
  void remove_journal();
  // On the worker: tells the send watch; `finished` reads the outcome from the state.
  void watch_run(SendEvent::Kind kind, const Event& cancel);
  // On the worker of a paused run: the journal written whole with every
  // mark of the Delivery (a part stored right at the pause included).
  void keep_paused(const Delivery& delivery, const Event& cancel, const JournalOwner& owner);
  // The paused run's worker has ended: "pausing" becomes true.
  void pause_settled(const Event& cancel);

  ControllerOptions options_;
  std::shared_ptr<ApiClient> client_;
  mutable std::recursive_mutex lock_;
  std::mutex prefs_lock_;  // serialises set_pref; no other lock is taken while it is held
  // One call of the token store at a time, in order: a sign-out's clear never
  // runs before a save still waiting for the keyring. Never taken under lock_.
  std::mutex token_store_lock_;
  std::uint64_t token_saving_ = 0;  // the save under way (0: none); under lock_
  std::uint64_t token_saves_ = 0;   // saves started; under lock_
  // Serialises set_setting from its check to its save, so that the state and
  // the file agree; taken before lock_ and prefs_lock_, never under them.
  std::mutex settings_lock_;
  PushAction push_;
  std::uint64_t stamp_ = 0;  // of the latest copy of the state; under lock_
  std::atomic<double> last_push_{0};
  Json state_;

  // account and workspaces
  std::shared_ptr<LoopbackLogin> pending_login_;

  // files and sending
  std::vector<FilePtr> files_;
  std::vector<FilePtr> queue_;
  std::uint64_t additions_ = 0;  // merges that added files; lets add_paths see concurrent ones
  std::shared_ptr<Event> cancel_ = std::make_shared<Event>();
  std::shared_ptr<Event> upload_alive_;  // set while a run's worker lives
  std::shared_ptr<Delivery> delivery_;
  // The cancel event of the run that was paused; set from pause() until the
  // send goes on or is dropped. Under lock_.
  std::shared_ptr<Event> paused_;
  TransferRate rate_;  // of the latest run, fed by its progress reports
  SendWatch send_watch_;
  // The current Delivery's transfer id, copied from its run at every step:
  // while a run lasts only its worker may read the Delivery's marks.
  std::optional<std::string> transfer_id_;
  // The unfinished send of an earlier run, read after sign-in, and the name
  // of its first file that changed since (the resume is refused then).
  std::optional<Journal> pending_resume_;
  std::optional<std::string> resume_changed_;
  // Serialises writing and removing the journal; taken after lock_ when both are held.
  std::mutex journal_lock_;
  std::unique_ptr<platform::FileLock> journal_hold_;  // under journal_lock_; once taken, kept
  // A journal write of the current send failed (or this window does not hold
  // the journal): closing loses the send. Under lock_; mirrored in the state's `journalFailed`.
  bool journal_failed_ = false;
  bool run_journaled_ = true;  // the latest run has a journal to write (this window holds it); under lock_
  Failure failure_ = Failure::none;  // of the error shown; under lock_
  std::optional<HistoryEntry> last_sent_;  // the latest run's history entry, once recorded; under lock_

  // past sends
  // Serialises reading and writing the history file; no lock is held when it
  // is taken, and lock_ may be taken under it.
  std::mutex history_lock_;
  std::vector<HistoryEntry> history_;  // of the signed-in owner, newest first; under lock_
  std::optional<JournalOwner> history_owner_;  // whose entries history_ holds; under lock_

  // recipients and picker
  std::vector<Recipient> recipients_;            // in the order of adding
  std::optional<std::string> picker_kind_;       // absent: the picker is closed
  std::string picker_query_;
  long long picker_page_ = 1;
  std::vector<Row> picker_rows_;                 // of the last page that loaded
  std::vector<Row> picker_selection_;            // ticked rows, in the order of ticking
  std::uint64_t picker_loads_ = 0;               // number of the newest load; raised by closing too
  long long picker_count_ = 0;                   // matching rows over all pages
  bool picker_loading_ = false;
  std::optional<std::string> picker_error_;      // of the last load

  // updates
  std::optional<std::string> manifest_url_;
  std::function<void()> exit_hook_ = [] {};
  std::optional<Release> release_;         // the last newer release found; under lock_
  std::optional<std::string> dismissed_;   // put off for this run; under lock_
  struct DownloadedRelease {
    Release release;
    std::filesystem::path file;
  };
  std::optional<DownloadedRelease> waiting_install_;  // downloaded, waits for a send to end; under lock_
  std::mutex update_lock_;                 // guards the three below; no other lock is taken under it
  bool update_running_ = false;
  bool checker_started_ = false;
  std::shared_ptr<Event> checker_stop_;
};

}  // namespace norv
