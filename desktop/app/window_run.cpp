/*
 * Runs the desktop window from start to close. run_window fills in unset options, builds the
 * Controller, the Bridge and the window, connects them, then blocks in the event loop. Calls from
 * the page reach the Controller through the Bridge; snapshots go back through the UiPusher to
 * window_state_sender, which updates the page, the title and the progress. The hooks for closing,
 * updates and sends must be attached before the loop starts, since the code after it runs only
 * once the loop has ended.
 */
#include "app/window_run.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/bridge.hpp"
#include "app/instance.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/process.hpp"
#include "light/utf8_path.hpp"
#include "app/ui_push.hpp"
#include "app/webview2.hpp"

namespace norv {

namespace {

// Replaces only what is unset, so a caller's own services stay. create_window gets no default:
// left empty, calling it throws std::bad_function_call, which run_window reports as a failed
// window with status 1.
void fill_defaults(WindowRunOptions& o) {
  if (!o.ensure_webview2) o.ensure_webview2 = [] { return ensure_webview2(); };
  if (!o.serve) o.serve = [](SocketHandle listener, PathsHandler handler) { serve(listener, std::move(handler)); };
  if (!o.err) o.err = &std::cerr;
  if (!o.notifier) o.notifier = system_notifier();
  if (!o.sleep_inhibitor) o.sleep_inhibitor = system_sleep_inhibitor();
  if (!o.exit_now) {
    o.exit_now = [] {
      log::flush();
      platform::end_process_now(0);
    };
  }
}

}  // namespace

namespace {

// The percent of a send that runs (or waits paused) without an error.
std::optional<long long> running_percent(const nlohmann::json& snapshot) {
  // value() throws on anything but an object, so the type is checked first. A missing "screen"
  // reads as null and therefore counts as not uploading.
  if (!snapshot.is_object() || snapshot.value("screen", nlohmann::json()) != "uploading") return std::nullopt;
  if (!snapshot.value("error", nlohmann::json()).is_null()) return std::nullopt;
  const auto& progress = snapshot.value("progress", nlohmann::json());
  if (!progress.is_object() || !progress.value("percent", nlohmann::json()).is_number()) return std::nullopt;
  // The checks above guarantee the key exists, which operator[] on a const object requires. A
  // fractional percent is cut, not rounded: 42.9 gives 42.
  return progress["percent"].get<long long>();
}

}  // namespace

std::string window_title(const nlohmann::json& snapshot) {
  const std::string name = APP_NAME;
  auto percent = running_percent(snapshot);
  return percent ? "%" + std::to_string(*percent) + " — " + name : name;
}

std::optional<double> window_progress(const nlohmann::json& snapshot) {
  auto percent = running_percent(snapshot);
  if (!percent) return std::nullopt;
  // Converted before dividing, as integer division would give 0 for everything below 100. 42
  // becomes 0.42; 130 is held at 1.0, although the title would still show 130.
  return static_cast<double>(std::clamp(*percent, 0LL, 100LL)) / 100.0;
}

// The returned callable remembers the last title and progress, so a snapshot that only moves the
// byte counts within one percent reaches the page but leaves the window alone. The title starts as
// APP_NAME, the one the window is created with.
SendSnapshot window_state_sender(std::shared_ptr<Window> window) {
  return [to_page = window_sender(window), window, title = std::string(APP_NAME),
          progress = std::optional<double>()](const nlohmann::json& snapshot) mutable {
    to_page(snapshot);
    if (std::string now = window_title(snapshot); now != title) {
      title = now;
      window->set_title(now);
    }
    // When a send ends or fails, this goes from, say, 0.42 to absent, and passing the absent value
    // on is what ends the progress display.
    if (auto now = window_progress(snapshot); now != progress) {
      progress = now;
      window->set_progress(now);
    }
  };
}

std::optional<Notice> send_notice(const SendEvent& event) {
  if (event.kind != SendEvent::Kind::finished) return std::nullopt;
  switch (event.outcome) {
    case SendEvent::Outcome::link:
      return Notice{"Bağlantı hazır", event.title.empty() ? "Gönderim tamamlandı." : event.title + " gönderildi."};
    case SendEvent::Outcome::recipients:
      return Notice{"Gönderim tamamlandı",
                    (event.title.empty() ? std::string("Dosyalar") : event.title) + " " +
                        std::to_string(event.sent_to) + " alıcıya gönderildi."};
    // The error text is the body; a send that cannot be resumed gets the warning appended after a
    // space.
    case SendEvent::Outcome::failed:
      return Notice{"Gönderim durdu", event.resumable ? event.error : event.error + " " + NOTICE_NO_RESUME};
    case SendEvent::Outcome::none: break;
  }
  return std::nullopt;
}

SendWatch desktop_send_watch(std::weak_ptr<Window> window, std::shared_ptr<Notifier> notifier,
                             std::shared_ptr<SleepInhibitor> inhibitor) {
  // One run at a time, and both of its events on its worker thread.
  auto hold = std::make_shared<std::unique_ptr<SleepInhibitor::Hold>>();
  // Capturing the unique_ptr itself would make the lambda uncopyable. Through the shared slot,
  // every copy releases the same hold.
  return [window = std::move(window), notifier = std::move(notifier), inhibitor = std::move(inhibitor),
          hold](const SendEvent& event) {
    if (event.kind == SendEvent::Kind::started) {
      if (inhibitor) *hold = inhibitor->keep_awake("Norvane dosya gönderiyor");
      return;
    }
    // Released before any early return below, so a run that ends without a notification still lets
    // the machine sleep again.
    hold->reset();
    auto notice = send_notice(event);
    auto w = window.lock();
    if (!event.notify || !notice || !notifier || !w || w->is_active()) return;
    // The click handler holds the window weakly: a notification left unanswered does not keep it
    // alive, and a click after it is gone does nothing.
    notifier->notify(notice->title, notice->body, [window] {
      // As a later launch does: restore and raise.
      if (auto w = window.lock()) window_on_paths([](const std::vector<std::string>&) {}, w)({});
    });
  };
}

bool confirm_close(bool uploading, bool resumable, Window& window, const std::function<void()>& shutdown) {
  if (uploading && !window.confirm(CLOSE_TITLE, resumable ? CLOSE_TEXT : CLOSE_TEXT_NO_RESUME).value_or(true)) {
    return false;
  }
  // Comes after the question because it cancels the running send: a refused close must leave the
  // upload untouched.
  shutdown();
  return true;
}

// is_uploading() gives the state lock back before the dialog opens, so the upload can go on while
// the user decides.
bool on_closing(Controller& controller, Window& window) {
  return confirm_close(controller.is_uploading(), controller.can_resume_later(), window,
                       [&] { controller.shutdown(); });
}

void exit_for_update(Controller& controller, Window& window, double delay, const std::function<void()>& exit_now) {
  controller.shutdown();
  // Armed before destroy(), so the process still ends if closing the window hangs or the loop does
  // not return.
  OneShotTimer::start(std::chrono::duration<double>(delay), exit_now, "norv-exit");
  try {
    window.destroy();
  } catch (...) {
    exit_now();
  }
}

int run_window(const std::vector<std::string>& paths, std::optional<SocketHandle> listener, WindowRunOptions o) {
  fill_defaults(o);
  const settings::Context& ctx = o.settings;

  if (!o.ensure_webview2()) return 0;

  try {
    log::setup(settings::data_dir(ctx));
  } catch (const std::exception&) {
    // No data folder, no log; the start below reports it if it matters.
  }

  if (ctx.system == System::macos && ctx.installed) {
    shell_macos::Services& qa = o.quick_action;
    if (qa.home.empty()) qa.home = ctx.home;
    if (qa.launch.empty()) qa.launch = shell_macos::launch_command(executable_path().string());
    if (!qa.processes) qa.processes = platform::system_process_runner();
    shell_macos::ensure_registered(qa);
  }

  std::shared_ptr<Controller> controller;
  // The serve handler holds its own share, so the inbox lasts as long as anything can still
  // deliver to it.
  auto inbox = std::make_shared<PathsInbox>();
  try {
    ControllerOptions options;
    options.server_url = settings::server_url(ctx);
    options.settings = ctx;
    // Later launches are taken from here on; what they hand over waits for
    // the window. The keyring lookup (in the Controller) and the web view's
    // start come next and may take a while.
    if (listener) o.serve(*listener, [inbox](const std::vector<std::string>& handed) { inbox->deliver(handed); });
    // Runs after the address and settings are filled in, so whatever it changes wins.
    if (o.configure_controller) o.configure_controller(options);
    // Must be owned by a shared_ptr: launch_run calls shared_from_this() to keep the Controller
    // alive on the upload thread.
    controller = std::make_shared<Controller>(std::move(options));
  } catch (const settings::InvalidServerUrl& e) {
    *o.err << e.what() << std::endl;
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    *o.err << "Veri klasörü kullanılamıyor: " << utf8_of(e.path1()) << " (" << e.code().message() << ")"
           << std::endl;
    return 1;
  }
  auto logger = log::get("main");
  logger->info("Norvane {} açılıyor", VERSION);
  if (o.port_foreign) {
    // The paths were not handed over: they stay out of the log as well.
    log::get("instance")->warn(
        "Aktarım portunu başka bir kullanıcının programı tutuyor; dosyalar ona gönderilmedi, pencere ayrı açıldı");
  }

  if (!paths.empty()) controller->add_paths(paths);

  auto bridge = std::make_shared<Bridge>(controller);

  WindowOptions window_options;
  window_options.title = APP_NAME;
  window_options.page = settings::resource_path({"web", "index.html"}, ctx).string();
  window_options.operations = Bridge::operations();
  std::shared_ptr<Window> window;
  try {
    window = o.create_window(window_options, [bridge](const std::string& name, const nlohmann::json& args) {
      return bridge->call(name, args);
    });
  } catch (const std::exception& e) {
    logger->error("Pencere açılamadı\n{}", log::trace(std::current_exception()));
    *o.err << "Pencere açılamadı: " << e.what() << std::endl;
    return 1;
  }
  // Creating the window already needs the Bridge's call handler, so the Bridge can be given the
  // window only afterwards.
  bridge->set_window(window);

  // The page gets every snapshot; the title bar and the Dock tile follow a running send.
  auto pusher = std::make_shared<UiPusher>(window_state_sender(window));
  controller->attach(
      [pusher](const nlohmann::json& snapshot, std::uint64_t stamp) { pusher->push(snapshot, stamp); });

  // The hooks hold the Controller and the window weakly: they own the hooks.
  std::weak_ptr<Controller> weak = controller;
  std::weak_ptr<Window> weak_window = window;
  // Delay and exit function are copied, so the hook does not depend on the local options. Both
  // locks last through the call, keeping the Controller and the window alive until it returns.
  controller->attach_exit([weak, weak_window, delay = o.exit_delay, exit_now = o.exit_now] {
    auto c = weak.lock();
    auto w = weak_window.lock();
    if (c && w) exit_for_update(*c, *w, delay, exit_now);
  });

  controller->attach_send_watch(desktop_send_watch(window, o.notifier, o.sleep_inhibitor));
  // Dropped files and folders are added as the file dialog's are.
  window->set_drop_handler([weak](const std::vector<std::string>& dropped) {
    if (auto c = weak.lock(); c && !dropped.empty()) c->add_paths(dropped);
  });

  auto add_paths = [weak](const std::vector<std::string>& handed) {
    if (auto c = weak.lock()) c->add_paths(handed);
  };
  inbox->open(window_on_paths(add_paths, window));

  // The window owns this handler, so a shared_ptr to itself would form a cycle; the raw pointer is
  // valid whenever the window calls it. With the Controller gone there is nothing to stop, and the
  // window may close.
  window->set_closing_handler([weak, raw = window.get()] {
    auto c = weak.lock();
    return c ? on_closing(*c, *raw) : true;
  });

  window->run();
  logger->info("Pencere kapandı");
  log::flush();
  // The process ends right after this; closing only lets the pusher's hold
  // on the window go when the caller keeps running (tests).
  pusher->close();
  return 0;
}

}  // namespace norv
