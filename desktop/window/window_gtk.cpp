// The Linux window: a GTK 3 top-level holding one WebKitGTK view on the page.
//
// Threads: GTK and WebKit are touched only on the main thread, which runs
// the event loop. Every Window method may be called from any thread: the
// work is queued onto the loop with g_idle_add_full (the closure carries its
// destroy-notify). `eval` never waits. The dialogs block a calling
// background thread until the dialog on the loop has closed; called on the
// main thread (the closing handler runs inside delete-event) they run there
// directly in the dialog's own nested loop.
//
// Bridge: the shared channel (app/bridge_channel.hpp) with the script
// message handler "norv" and its reply: the channel's script is injected
// before the page's own, each message text goes to the channel, and each
// reply text goes back to the page on the loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "app/bridge_channel.hpp"
#include "app/page_server.hpp"
#include "base/threads.hpp"
#include "window/gtk_window.hpp"

namespace norv {

namespace {

constexpr const char* HANDLER = "norv";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const {
    if (r) webkit_script_message_reply_unref(r);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

using Task = std::function<void()>;

// Queues `task` onto the main loop. GLib frees the closure whether or not it ran.
void dispatch(Task task) {
  auto boxed = std::make_unique<Task>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)).reset(); });
}

// Everything the loop's callbacks and the background threads share. Owned
// by shared_ptr so that a call arriving after the window closed finds it
// still there (with `window` null).
struct Shared : std::enable_shared_from_this<Shared> {
  std::thread::id main_thread;
  std::unique_ptr<BridgeChannel> bridge;
  std::shared_ptr<PageServer> server;
  std::string origin;  // "http://127.0.0.1:{port}/"

  // Main thread only; null once the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool in_closing_handler = false;

  std::atomic<bool> closed{false};
  std::mutex mutex;  // guards `closing` and `dropped`
  std::function<bool()> closing;
  std::function<void(const std::vector<std::string>&)> dropped;

  [[nodiscard]] bool on_main() const { return std::this_thread::get_id() == main_thread; }
};

// Runs `work` on the main thread and waits for its result; `fallback` when
// the loop has ended or drops the task.
template <class T>
T on_main_and_wait(const std::shared_ptr<Shared>& shared, std::function<T()> work, T fallback) {
  if (shared->on_main()) return work();
  if (shared->closed) return fallback;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Only the closure keeps the promise: a closure freed unrun breaks it.
  dispatch([promise = std::move(promise), work = std::move(work)]() mutable { promise->set_value(work()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

// Sends a reply text back to the page (main thread).
void answer(ReplyPtr reply, GObjectPtr<JSCContext> context, const std::string& text) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

// One bridge message from the page, as text. The shared channel checks it
// and runs the call on a thread of its own; its reply returns on the loop.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto shared = static_cast<Shared*>(data)->shared_from_this();
  std::string text;
  if (jsc_value_is_string(message)) text = GString_(jsc_value_to_string(message)).get();

  // The reply and the context are GObjects of the loop: they travel to the
  // worker and back inside one shared holder that is only opened on the loop.
  struct Pending {
    ReplyPtr reply;
    GObjectPtr<JSCContext> context;
  };
  auto pending = std::make_shared<Pending>(Pending{ReplyPtr(webkit_script_message_reply_ref(reply)),
                                                   GObjectPtr<JSCContext>(static_cast<JSCContext*>(
                                                       g_object_ref(jsc_value_get_context(message))))});
  shared->bridge->receive(text, [pending, shared](std::string reply_text) {
    if (shared->on_main()) {  // refused at once, still inside this handler
      answer(std::move(pending->reply), std::move(pending->context), reply_text);
      return;
    }
    dispatch([pending, reply_text = std::move(reply_text)]() {
      answer(std::move(pending->reply), std::move(pending->context), reply_text);
    });
  });
  return TRUE;
}

// Keeps the view on the page: navigation elsewhere and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (page_navigation(shared->origin, uri ? uri : "") != Navigation::allow) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  if (shared->in_closing_handler) return TRUE;  // its dialog is still open
  std::function<bool()> handler;
  {
    std::lock_guard lock(shared->mutex);
    handler = shared->closing;
  }
  if (!handler) return FALSE;
  shared->in_closing_handler = true;
  bool close = true;
  try {
    close = handler();
  } catch (const std::exception& e) {
    log::get("window")->warn("Kapatma işleyicisi başarısız: {}", e.what());
  }
  shared->in_closing_handler = false;
  return close ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  shared->window = nullptr;
  shared->view = nullptr;
  shared->closed = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Drag and drop: the window, not the page, takes what is dropped on the
// view. WebKit's own handlers never see the drag (ours stop the signals), so
// the page gets no File objects; the dropped file:// addresses become paths
// and go to the drop handler on a thread of its own, as the dialog's do.
const GtkTargetEntry DROP_TARGETS[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  const bool files = gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
  gdk_drag_status(context, files ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto shared = static_cast<Shared*>(user)->shared_from_this();
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {  // file:// only
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  std::function<void(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(shared->mutex);
    handler = shared->dropped;
  }
  if (paths.empty() || !handler) return;
  start_thread("", [handler = std::move(handler), paths = std::move(paths)] { handler(paths); });
}

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(const WindowOptions& options, BridgeCall bridge);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  void eval(const std::string& script) override;
  void destroy() override;
  void restore() override;
  void set_on_top(bool on_top) override;
  std::vector<std::string> open_files_dialog() override;
  std::optional<bool> confirm(const std::string& title, const std::string& text) override;
  void set_closing_handler(std::function<bool()> handler) override;
  void run() override;
  void set_title(const std::string& title) override;
  bool is_active() override;
  void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) override;

 private:
  std::shared_ptr<Shared> shared_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
};

GtkAppWindow::GtkAppWindow(const WindowOptions& options, BridgeCall bridge) : shared_(std::make_shared<Shared>()) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK could not be initialised (no display?)");
  shared_->main_thread = std::this_thread::get_id();
  shared_->bridge = std::make_unique<BridgeChannel>(std::move(bridge), options.operations, BridgeTransport::webkit_reply);

  std::filesystem::path page(options.page);
  shared_->server = PageServer::start(page.parent_path());
  shared_->origin = shared_->server->base_url();
  const std::string page_url = shared_->origin + page.filename().string();

  // Private mode: an ephemeral context keeps cookies and storage in memory only.
  context_.reset(webkit_web_context_new_ephemeral());
  content_.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), HANDLER, nullptr);
  g_signal_connect(content_.get(), "script-message-with-reply-received::norv", G_CALLBACK(on_script_message),
                   shared_.get());
  WebKitUserScript* script = webkit_user_script_new(
      shared_->bridge->page_script().c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);  // the manager keeps its own reference
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content_.get(), nullptr));
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, options.background.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  (void)options.text_select;  // the page's own text stays selectable

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shared_.get());
  gtk_drag_dest_set(view, GtkDestDefaults(0), DROP_TARGETS, G_N_ELEMENTS(DROP_TARGETS), GDK_ACTION_COPY);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), shared_.get());
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), shared_.get());
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), shared_.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), shared_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), shared_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), shared_.get());
  gtk_container_add(GTK_CONTAINER(window), view);

  shared_->window = window;
  shared_->view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
}

GtkAppWindow::~GtkAppWindow() {
  // Nothing may call back into `shared_` through GTK once this object is gone.
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), shared_.get());
  if (shared_->on_main() && shared_->window) gtk_widget_destroy(shared_->window);
}

void GtkAppWindow::eval(const std::string& script) {
  dispatch([shared = shared_, script]() {
    if (!shared->view) return;
    webkit_web_view_evaluate_javascript(shared->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, [](GObject* view, GAsyncResult* result, gpointer) {
      GError* error = nullptr;
      GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
      if (error) {
        log::get("window")->warn("Sayfada betik çalıştırılamadı: {}", error->message);
        g_error_free(error);
      }
    }, nullptr);
  });
}

void GtkAppWindow::destroy() {
  dispatch([shared = shared_]() {
    if (shared->window) gtk_widget_destroy(shared->window);
  });
}

void GtkAppWindow::restore() {
  dispatch([shared = shared_]() {
    if (!shared->window) return;
    gtk_window_deiconify(GTK_WINDOW(shared->window));
    gtk_window_present(GTK_WINDOW(shared->window));
  });
}

void GtkAppWindow::set_on_top(bool on_top) {
  dispatch([shared = shared_, on_top]() {
    if (shared->window) gtk_window_set_keep_above(GTK_WINDOW(shared->window), on_top ? TRUE : FALSE);
  });
}

std::vector<std::string> GtkAppWindow::open_files_dialog() {
  auto shared = shared_;
  std::function<std::vector<std::string>()> work = [shared]() {
    std::vector<std::string> paths;
    if (!shared->window) return paths;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Dosya ekle", GTK_WINDOW(shared->window),
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Vazgeç", GTK_RESPONSE_CANCEL,
                                                    "_Ekle", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = names; it; it = it->next) paths.emplace_back(static_cast<const char*>(it->data));
      g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    return paths;
  };
  return on_main_and_wait<std::vector<std::string>>(shared_, std::move(work), {});
}

std::optional<bool> GtkAppWindow::confirm(const std::string& title, const std::string& text) {
  auto shared = shared_;
  std::function<std::optional<bool>()> work = [shared, title, text]() -> std::optional<bool> {
    if (!shared->window) return std::nullopt;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shared->window),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Hayır", GTK_RESPONSE_NO, "_Evet", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_YES;
  };
  return on_main_and_wait<std::optional<bool>>(shared_, std::move(work), std::nullopt);
}

void GtkAppWindow::set_closing_handler(std::function<bool()> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = std::move(handler);
}

void GtkAppWindow::set_title(const std::string& title) {
  dispatch([shared = shared_, title]() {
    if (shared->window) gtk_window_set_title(GTK_WINDOW(shared->window), title.c_str());
  });
}

bool GtkAppWindow::is_active() {
  auto shared = shared_;
  std::function<bool()> work = [shared]() { return shared->window && gtk_window_is_active(GTK_WINDOW(shared->window)); };
  return on_main_and_wait<bool>(shared_, std::move(work), false);
}

void GtkAppWindow::set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->dropped = std::move(handler);
}

void GtkAppWindow::run() {
  if (!shared_->on_main()) throw std::logic_error("the window's loop must run on the thread that made it");
  if (!shared_->closed) gtk_main();
  shared_->server->stop();
}

}  // namespace

std::unique_ptr<Window> create_gtk_window(const WindowOptions& options, BridgeCall bridge) {
  return std::make_unique<GtkAppWindow>(options, std::move(bridge));
}

}  // namespace norv
