/*
 * Runs the desktop window from start to exit and returns the process exit code. Missing hooks get
 * defaults first, then come the WebView2 check, the log, the Controller and the Bridge that
 * answers calls from the page. Once the window exists, Controller snapshots flow to it through a
 * UiPusher, and paths from the listener flow back to the Controller. The closing handler and the
 * update exit both shut the Controller down before the window goes.
 */
#include "window_run.hpp"

#include <cstdlib>
#include <iostream>

#include "bridge.hpp"
#include "instance.hpp"
#include "log.hpp"
#include "threads.hpp"
#include "ui_push.hpp"
#include "webview2.hpp"

namespace norv {

namespace {

void fill_defaults(WindowRunOptions& o) {
  if (!o.ensure_webview2) o.ensure_webview2 = [] { return ensure_webview2(); };
  if (!o.serve) o.serve = [](SocketHandle listener, PathsHandler handler) { serve(listener, std::move(handler)); };
  if (!o.err) o.err = &std::cerr;
  if (!o.exit_now) {
    // _Exit skips destructors and atexit handlers, so the log has to be flushed by hand first.
    o.exit_now = [] {
      log::flush();
      std::_Exit(0);
    };
  }
}

}  // namespace

// Asks only while an upload is running. A missing answer counts as yes, so a dialog that gives no
// result cannot keep the window open. On a refusal shutdown is not called and the upload goes on.
bool confirm_close(bool uploading, Window& window, const std::function<void()>& shutdown) {
  if (uploading && !window.confirm(CLOSE_TITLE, CLOSE_TEXT).value_or(true)) return false;
  shutdown();
  return true;
}

bool on_closing(Controller& controller, Window& window) {
  return confirm_close(controller.is_uploading(), window, [&] { controller.shutdown(); });
}

// The timer starts before destroy, so the process still ends after delay seconds if destroy blocks
// or the run loop does not return. If destroy throws, the exit happens at once.
void exit_for_update(Controller& controller, Window& window, double delay, const std::function<void()>& exit_now) {
  controller.shutdown();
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
  try {
    ControllerOptions options;
    options.server_url = settings::server_url(ctx);
    options.settings = ctx;
    // Runs after the defaults are set, so the caller's hook can override the server address and
    // the settings.
    if (o.configure_controller) o.configure_controller(options);
    controller = std::make_shared<Controller>(std::move(options));
  } catch (const settings::InvalidServerUrl& e) {
    *o.err << e.what() << std::endl;
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    *o.err << "Veri klasörü kullanılamıyor: " << e.path1().string() << " (" << e.code().message() << ")"
           << std::endl;
    return 1;
  }
  auto logger = log::get("main");
  logger->info("Norvane {} açılıyor", VERSION);

  if (!paths.empty()) controller->add_paths(paths);

  // The window's callback needs the Bridge and the Bridge needs the window, so the Bridge comes
  // first and gets its window through set_window.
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
  bridge->set_window(window);

  auto pusher = std::make_shared<UiPusher>(window_sender(window));
  controller->attach(
      [pusher](const nlohmann::json& snapshot, std::uint64_t stamp) { pusher->push(snapshot, stamp); });

  // The hooks hold the Controller and the window weakly: they own the hooks.
  std::weak_ptr<Controller> weak = controller;
  std::weak_ptr<Window> weak_window = window;
  controller->attach_exit([weak, weak_window, delay = o.exit_delay, exit_now = o.exit_now] {
    auto c = weak.lock();
    auto w = weak_window.lock();
    if (c && w) exit_for_update(*c, *w, delay, exit_now);
  });

  if (listener) {
    auto add_paths = [weak](const std::vector<std::string>& handed) {
      if (auto c = weak.lock()) c->add_paths(handed);
    };
    o.serve(*listener, window_on_paths(add_paths, window));
  }

  // The window holds this handler, so a shared pointer to itself would keep it alive forever; the
  // raw pointer avoids that. With the Controller gone, closing is simply allowed.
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
