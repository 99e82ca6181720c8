#pragma once

// The window run of the primary process, in this order:
//    1. the web view runtime check (Windows); no runtime: return, nothing logged
//    2. the window facility is initialised inside create_window (step 8), so
//       that a failed start never needs a display
//    3. the log (runs on without one when the data folder or file is unusable)
//    4. macOS installed build: the Quick Action repair (never stops the start)
//    5. server address; invalid: message on stderr, status 1, before the
//       Controller and any window. Then the hand-off service starts when a
//       listener is given (what launches hand over waits for the window, so
//       that no launch waits through the keyring lookup and the web view's
//       start), and the Controller reads token and prefs.
//    6. the command line's paths go to add_paths
//    7. the Bridge; 8. the window on the page, handed to the Bridge
//    9. the UiPusher with `send`, attached to the Controller
//   10. the exit hook for updates; 11. the paths handed over so far go to
//       the window, and later ones straight to it; 12. the closing handler;
//       13. the event loop on this thread.
// A data folder that cannot be made ends steps 5 the same way (status 1).

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/instance.hpp"
#include "app/ui_push.hpp"
#include "platform/notifier.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "platform/window.hpp"
#include "base/settings.hpp"
#include "shell/shell_macos.hpp"

namespace norv {

inline constexpr const char* CLOSE_TITLE = "Yükleme sürüyor";
inline constexpr const char* CLOSE_TEXT =
    "Pencereyi kapatırsanız yükleme durur; bir sonraki açılışta kaldığı yerden sürdürebilirsiniz. Kapatılsın mı?";
// The same question when the send has no journal to resume from.
inline constexpr const char* CLOSE_TEXT_NO_RESUME =
    "Pencereyi kapatırsanız yükleme durur ve gönderim kaydı yazılamadığı için bir sonraki açılışta baştan "
    "başlaması gerekir. Kapatılsın mı?";
// Added to a failed send's notification when the send has no journal.
inline constexpr const char* NOTICE_NO_RESUME =
    "Gönderim kaydı yazılamadı; program kapanırsa gönderim baştan başlamalı.";
inline constexpr double EXIT_FOR_UPDATE_DELAY = 5.0;

struct WindowRunOptions {
  settings::Context settings = settings::current();
  std::function<bool()> ensure_webview2;  // default: the running system's check
  // Creates the window (and initialises its toolkit on first use).
  std::function<std::shared_ptr<Window>(const WindowOptions&, BridgeCall)> create_window;
  std::function<void(SocketHandle listener, PathsHandler)> serve;  // default: norv::serve
  std::function<void(ControllerOptions&)> configure_controller;  // tests replace services here
  // The Quick Action repaired at the start of the macOS installed build. An
  // empty home is the settings' home; an empty launch command is the running
  // executable's; no runner is the system's.
  shell_macos::Services quick_action;
  std::ostream* err = nullptr;                                   // default: std::cerr
  double exit_delay = EXIT_FOR_UPDATE_DELAY;
  std::function<void()> exit_now;  // default: flush the log, platform::end_process_now(0)
  std::shared_ptr<Notifier> notifier;               // default: system_notifier()
  std::shared_ptr<SleepInhibitor> sleep_inhibitor;  // default: system_sleep_inhibitor()
  // This launch found the hand-off port held by another user's process and
  // sent it nothing: logged as a WARNING once the log is open.
  bool port_foreign = false;
};

// Returns the process status once the window has closed (0), or 1 when the
// start failed. The caller then ends the process without clean-up.
int run_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, WindowRunOptions options);

// The hooks the window run attaches; public for tests.

// The window is about to close: true lets it close.
bool on_closing(Controller& controller, Window& window);
// on_closing's decision: during an upload the user is asked (a window without
// a dialog counts as yes), told whether the send can resume at the next start;
// `shutdown` runs whenever the window may close.
bool confirm_close(bool uploading, bool resumable, Window& window, const std::function<void()>& shutdown);
// The window's title for a snapshot: the percent of a running send before
// the program's name ("%42 — Norvane"), the name alone otherwise.
[[nodiscard]] std::string window_title(const nlohmann::json& snapshot);
// The same send's progress as a fraction from 0 to 1 (the Dock tile on
// macOS); absent whenever the title shows no percent.
[[nodiscard]] std::optional<double> window_progress(const nlohmann::json& snapshot);
// `send` for the window run: every snapshot to the page, and the title and
// the progress to the window whenever they change.
[[nodiscard]] SendSnapshot window_state_sender(std::shared_ptr<Window> window);

// What a desktop notification tells about a finished send; absent for a
// send that was stopped.
struct Notice {
  std::string title;
  std::string body;
};
[[nodiscard]] std::optional<Notice> send_notice(const SendEvent& event);

// The window run's watch over sends: the machine is kept awake from a run's
// start to its end, and a run that ends while the window is not in front is
// told in a notification whose click brings the window forward.
[[nodiscard]] SendWatch desktop_send_watch(std::weak_ptr<Window> window, std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<SleepInhibitor> inhibitor);

// An installer has started: stop, close the window, and end the process after
// `delay` seconds at the latest (at once when closing fails).
void exit_for_update(Controller& controller, Window& window, double delay, const std::function<void()>& exit_now);

}  // namespace norv
