#pragma once

// The Controller: the one state map the page draws, and every operation the
// page reaches. Its state lock is never held over a network call, a dialog,
// a browser start or a push. Implementation split by concern:
//   app.cpp             construction, render, set, attach
//   app_account.cpp     sign-in, account and workspaces
//   app_files.cpp       the file list, the queue and the link lifetime
//   app_send.cpp        starting, retrying and resetting a send
//   app_recipients.cpp  recipients and the picker
//   app_update.cpp      update checks and prompts

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "clock.hpp"
#include "platform/opener.hpp"
#include "settings.hpp"
#include "threads.hpp"
#include "uploader.hpp"

namespace norv {

struct LocalFile;
struct Recipient;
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
  double render_interval = 0.15;              // at most one progress render per interval
  double after_upload_delay = 0.1;            // the one-shot timer after every run
  UploaderOptions uploader;                   // back-off waits, jitter, clock of the upload engine
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(ControllerOptions options);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- window state ---
  void attach(std::function<void(const Json&)> push);
  void render(bool force = true);
  void set(const Json& changes);  // a JSON object of key → new value
  [[nodiscard]] Json snapshot() const;  // a deep copy of the state map

  // --- account and workspaces ---
  void ready();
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
  [[nodiscard]] bool is_uploading() const;
  void shutdown();

  // --- recipients ---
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
  void update_now();
  void dismiss_update();
  void open_download_page();
  void attach_exit(std::function<void()> exit_hook);

  [[nodiscard]] std::shared_ptr<ApiClient> client() const { return client_; }
  [[nodiscard]] const std::string& server_url() const { return options_.server_url; }

 private:
  // Called with the state lock held; copy lists into the state, no render.
  void sync_files();
  void sync_recipients();
  void complete_login(const std::shared_ptr<LoopbackLogin>& attempt);  // on the sign-in's own thread
  void start_update_checks();
  // Called with the state lock held: a new cancel event, the uploading
  // screen, and the worker "norv-upload" running the current Delivery.
  void launch_run();
  void run_delivery(const std::shared_ptr<Uploader>& uploader, const std::shared_ptr<Delivery>& delivery,
                    const Event& cancel);
  // Writes `changes` into the state under the lock, unless the event
  // `unless` is set (checked under the same lock); true when written.
  bool merge(const Json& changes, const Event* unless);
  void on_upload_progress(std::int64_t done, std::int64_t total, const std::string& name, const Event& cancel);
  void after_upload();

  ControllerOptions options_;
  std::shared_ptr<ApiClient> client_;
  mutable std::recursive_mutex lock_;
  std::function<void(const Json&)> push_;
  std::atomic<double> last_push_{0};
  Json state_;

  // account and workspaces
  std::shared_ptr<LoopbackLogin> pending_login_;

  // files and sending
  std::vector<FilePtr> files_;
  std::vector<FilePtr> queue_;
  std::shared_ptr<Event> cancel_ = std::make_shared<Event>();
  std::shared_ptr<Event> upload_alive_;  // set while a run's worker lives
  std::shared_ptr<Delivery> delivery_;
  // The current Delivery's transfer id, copied from its run at every step:
  // while a run lasts only its worker may read the Delivery's marks.
  std::optional<std::string> transfer_id_;

  // recipients and picker
  std::vector<std::shared_ptr<const Recipient>> recipients_;

  // updates
  std::optional<std::string> manifest_url_;
  std::function<void()> exit_hook_ = [] {};
};

}  // namespace norv
