// The Windows window: a Win32 top-level window holding one WebView2
// controller on the page.
//
// Threads: the window and every COM object of the runtime belong to the
// thread that created them (COM initialised apartment-threaded), which runs
// the message loop. Every Window method may be called from any thread: the
// work is queued and the loop is woken with a posted message. `eval` never
// waits. The dialogs block a calling background thread until the dialog on
// the loop has closed; called on the UI thread (the closing handler runs
// inside WM_CLOSE) they run there directly in the dialog's own modal loop.
//
// Start: the loader (WebView2Loader.dll beside the executable, by absolute
// path) creates the environment, the environment the controller; both
// answer through handlers on this thread, so the constructor runs the loop
// until the web view is there or a step failed (WebViewStartError).
//
// Bridge: the shared channel (app/bridge_channel.hpp) over web messages: its
// script is added before the page's own, each message text from the page's
// origin goes to the channel, and each reply goes back as a web message on
// the UI thread. A message that carries files (the page-side adapter posts a
// drop with its File objects) gives their paths to the drop handler instead.

#include <shobjidl.h>
#include <commctrl.h>
#include <dwmapi.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include "app/bridge_channel.hpp"
#include "app/page_server.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/opener.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "window/webview2_com.hpp"
#include "window/win_window.hpp"

namespace norv {

namespace {

using webview2::ComPtr;
using Task = std::function<void()>;

constexpr const wchar_t* WINDOW_CLASS = L"NorvaneWindow";
constexpr UINT WM_NORV_TASK = WM_APP + 1;
constexpr const char* LOADER_FILE = "WebView2Loader.dll";

#if defined(NDEBUG)
constexpr bool RELEASE = true;
#else
constexpr bool RELEASE = false;
#endif

// A string the runtime allocated with CoTaskMemAlloc.
struct CoTaskString {
  LPWSTR text = nullptr;
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text); }
  [[nodiscard]] std::string utf8() const { return text ? win::to_utf8(text) : std::string(); }
};

struct Library {
  HMODULE handle = nullptr;
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle) FreeLibrary(handle);
  }
};

struct Brush {
  HBRUSH handle = nullptr;
  Brush(const Brush&) = delete;
  Brush& operator=(const Brush&) = delete;
  explicit Brush(COLORREF color) : handle(CreateSolidBrush(color)) {}
  ~Brush() {
    if (handle) DeleteObject(handle);
  }
};

// COM on this thread, apartment-threaded, for as long as the window lives.
struct ComApartment {
  HRESULT result;
  ComApartment() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

// The loader beside the executable, loaded by its absolute path (never from
// the working folder or the search path). Its dependencies are looked for
// in its own folder first.
struct Loader {
  Library library;
  webview2::CreateEnvironmentFunction create_environment = nullptr;
  webview2::BrowserVersionFunction browser_version = nullptr;
  DWORD error = ERROR_SUCCESS;

  Loader() {
    const std::filesystem::path file = executable_dir() / LOADER_FILE;
    library.handle = LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library.handle) {
      error = GetLastError();
      return;
    }
    create_environment = reinterpret_cast<webview2::CreateEnvironmentFunction>(
        reinterpret_cast<void*>(GetProcAddress(library.handle, "CreateCoreWebView2EnvironmentWithOptions")));
    browser_version = reinterpret_cast<webview2::BrowserVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(library.handle, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!create_environment || !browser_version) error = ERROR_PROC_NOT_FOUND;
  }
  [[nodiscard]] bool usable() const { return create_environment && browser_version; }
};

bool system_uses_dark_mode() {
  DWORD light = 1, size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return false;
  }
  return light == 0;
}

// Everything the loop's callbacks and the background threads share. Owned
// by shared_ptr so that a call arriving after the window closed finds it
// still there (with `window` null).
struct Shared : std::enable_shared_from_this<Shared> {
  DWORD ui_thread = GetCurrentThreadId();
  std::unique_ptr<BridgeChannel> bridge;
  std::shared_ptr<PageServer> server;
  std::string origin;  // "http://127.0.0.1:{port}/"
  std::string page_url;
  Rgb background;
  int min_width = 0, min_height = 0;  // at 96 dpi
  std::filesystem::path user_data;    // the web view's own folder, removed at exit
  UrlOpener open_url = system_url_opener();

  // UI thread only.
  HWND window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  ComPtr<ITaskbarList3> taskbar;
  bool in_closing_handler = false;
  bool started = false;
  std::optional<WebViewStartError> start_error;

  std::atomic<HWND> handle{nullptr};  // `window`, for any thread
  std::mutex mutex;                   // guards what follows
  bool closed = false;
  std::deque<Task> tasks;
  std::function<bool()> closing;
  std::function<void(const std::vector<std::string>&)> dropped;

  [[nodiscard]] bool on_ui() const { return GetCurrentThreadId() == ui_thread; }

  [[nodiscard]] bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Queues `task` onto the loop; dropped once the window is gone.
  void dispatch(Task task) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      tasks.push_back(std::move(task));
    }
    if (HWND h = handle.load()) PostMessageW(h, WM_NORV_TASK, 0, 0);
  }

  void run_tasks() {
    std::deque<Task> now;
    {
      std::lock_guard lock(mutex);
      now.swap(tasks);
    }
    for (auto& task : now) task();
  }

  // The window is gone: later tasks are dropped, queued ones freed unrun
  // (which breaks the promise of a caller waiting on one).
  void close() {
    std::deque<Task> dropped_tasks;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped_tasks.swap(tasks);
    }
    handle = nullptr;
    window = nullptr;
  }

  // A reply text back to the page (UI thread).
  void post_to_page(const std::string& text) {
    if (view) view->PostWebMessageAsString(win::to_wide(text).c_str());
  }

  void fail_start(WebView2Stage stage, HRESULT result) {
    if (!start_error) start_error.emplace(stage, static_cast<long>(FAILED(result) ? result : E_FAIL));
  }

  void on_environment(HRESULT result, ICoreWebView2Environment* created);
  void on_controller(HRESULT result, ICoreWebView2Controller* created);
  void configure_view();
  void resize() {
    if (!controller || !window) return;
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
  }
  void on_drop(std::vector<std::string> paths) {
    std::function<void(const std::vector<std::string>&)> handler;
    {
      std::lock_guard lock(mutex);
      handler = dropped;
    }
    if (paths.empty() || !handler) return;
    start_thread("", [handler = std::move(handler), paths = std::move(paths)] { handler(paths); });
  }
  void open_outside(const std::string& url) {
    start_thread("", [open = open_url, url] { open(url); });
  }
};

// Runs `work` on the UI thread and waits for its result; `fallback` when the
// window has closed or drops the task.
template <class T>
T on_ui_and_wait(const std::shared_ptr<Shared>& shared, std::function<T()> work, T fallback) {
  if (shared->on_ui()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  shared->dispatch([promise, work = std::move(work)]() { promise->set_value(work()); });
  promise.reset();  // only the queued task keeps it now
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

void Shared::on_environment(HRESULT result, ICoreWebView2Environment* created) {
  if (FAILED(result) || !created) return fail_start(WebView2Stage::environment, result);
  environment = created;
  if (!window) return;
  std::weak_ptr<Shared> weak = weak_from_this();
  auto done = webview2::ControllerCompleted::make([weak](HRESULT r, ICoreWebView2Controller* c) {
    if (auto s = weak.lock()) s->on_controller(r, c);
    return S_OK;
  });
  // Private mode where the runtime offers it: nothing of the page is kept.
  ComPtr<ICoreWebView2Environment10> with_options;
  ComPtr<ICoreWebView2ControllerOptions> options;
  HRESULT started_call = E_NOINTERFACE;
  if (SUCCEEDED(environment.As(&with_options)) && SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(&options)) &&
      SUCCEEDED(options->put_IsInPrivateModeEnabled(TRUE))) {
    started_call = with_options->CreateCoreWebView2ControllerWithOptions(window, options.Get(), done.Get());
  } else {
    log::get("window")->info("WebView2 gizli kipi sunmuyor; pencerenin kendi veri klasörü çıkışta silinecek");
    started_call = environment->CreateCoreWebView2Controller(window, done.Get());
  }
  if (FAILED(started_call)) fail_start(WebView2Stage::controller, started_call);
}

void Shared::on_controller(HRESULT result, ICoreWebView2Controller* created) {
  if (FAILED(result) || !created) return fail_start(WebView2Stage::controller, result);
  controller = created;
  HRESULT got = controller->get_CoreWebView2(&view);
  if (FAILED(got) || !view) return fail_start(WebView2Stage::controller, got);
  configure_view();
  started = true;
}

void Shared::configure_view() {
  // The page's own background before its first paint.
  ComPtr<ICoreWebView2Controller2> colored;
  if (SUCCEEDED(controller.As(&colored))) {
    colored->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, background.r, background.g, background.b});
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(RELEASE ? FALSE : TRUE);
    settings->put_AreDevToolsEnabled(RELEASE ? FALSE : TRUE);
    ComPtr<ICoreWebView2Settings3> keys;
    if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(RELEASE ? FALSE : TRUE);
  }
  std::weak_ptr<Shared> weak = weak_from_this();
  EventRegistrationToken token{};

  // Keys the browser would act on, for runtimes without the setting above.
  if (RELEASE) {
    controller->add_AcceleratorKeyPressed(
        webview2::AcceleratorKeyPressed::make([](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
          COREWEBVIEW2_KEY_EVENT_KIND kind{};
          UINT key = 0;
          args->get_KeyEventKind(&kind);
          args->get_VirtualKey(&key);
          if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
            return S_OK;
          }
          auto down = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
          if (browser_key(key, down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU))) {
            args->put_Handled(TRUE);
          }
          return S_OK;
        }).Get(),
        &token);
  }

  view->add_WebMessageReceived(
      webview2::WebMessageReceived::make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        auto s = weak.lock();
        if (!s) return S_OK;
        CoTaskString source;
        args->get_Source(&source.text);
        if (page_navigation(s->origin, source.utf8()) != Navigation::allow) {
          log::get("window")->warn("Sayfanın kendi adresinden gelmeyen ileti yok sayıldı");
          return S_OK;
        }
        // A drop: the files the page was given, as paths; nothing else of them.
        ComPtr<ICoreWebView2WebMessageReceivedEventArgs2> with_objects;
        ComPtr<ICoreWebView2ObjectCollectionView> objects;
        UINT32 count = 0;
        if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&with_objects))) &&
            SUCCEEDED(with_objects->get_AdditionalObjects(&objects)) && objects &&
            SUCCEEDED(objects->get_Count(&count)) && count > 0) {
          std::vector<std::string> paths;
          for (UINT32 i = 0; i < count; ++i) {
            ComPtr<IUnknown> object;
            ComPtr<ICoreWebView2File> file;
            CoTaskString path;
            if (SUCCEEDED(objects->GetValueAtIndex(i, &object)) && object && SUCCEEDED(object.As(&file)) &&
                SUCCEEDED(file->get_Path(&path.text)) && path.text && *path.text) {
              paths.push_back(path.utf8());
            }
          }
          s->on_drop(std::move(paths));
          return S_OK;
        }
        CoTaskString text;
        if (FAILED(args->TryGetWebMessageAsString(&text.text))) text.text = nullptr;
        s->bridge->receive(text.utf8(), [weak](std::string reply) {
          auto s = weak.lock();
          if (!s) return;
          if (s->on_ui()) return s->post_to_page(reply);  // refused at once, still inside this handler
          s->dispatch([weak, reply = std::move(reply)] {
            if (auto s = weak.lock()) s->post_to_page(reply);
          });
        });
        return S_OK;
      }).Get(),
      &token);

  // Navigation stays on the page's origin; other web addresses go to the
  // browser, everything else (a dropped file among them) nowhere.
  auto navigation = [weak](bool top_frame) {
    return webview2::NavigationStarting::make([weak, top_frame](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
      auto s = weak.lock();
      if (!s) return S_OK;
      CoTaskString uri;
      args->get_Uri(&uri.text);
      const std::string url = uri.utf8();
      switch (frame_navigation(s->origin, url, false, top_frame)) {
        case Navigation::allow: break;
        case Navigation::open_outside:
          args->put_Cancel(TRUE);
          s->open_outside(url);
          break;
        case Navigation::refuse:
          args->put_Cancel(TRUE);
          log::get("window")->warn("Sayfanın dışına gidiş engellendi");
          break;
      }
      return S_OK;
    });
  };
  view->add_NavigationStarting(navigation(true).Get(), &token);
  view->add_FrameNavigationStarting(navigation(false).Get(), &token);
  view->add_NewWindowRequested(
      webview2::NewWindowRequested::make([weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);  // no window of the runtime's own
        auto s = weak.lock();
        if (!s) return S_OK;
        CoTaskString uri;
        args->get_Uri(&uri.text);
        const std::string url = uri.utf8();
        if (frame_navigation(s->origin, url, true, true) == Navigation::open_outside) s->open_outside(url);
        return S_OK;
      }).Get(),
      &token);

  // The page's process is restarted by reloading; a lost browser process
  // ends the window with a message.
  view->add_ProcessFailed(
      webview2::ProcessFailed::make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        auto s = weak.lock();
        if (!s) return S_OK;
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          log::get("window")->error("WebView2 tarayıcı işlemi kapandı");
          const std::string text = webview2_failure_text(WebView2Stage::browser_process, E_FAIL);
          MessageBoxW(s->window, win::to_wide(text).c_str(), L"Norvane", MB_OK | MB_ICONERROR);
          if (s->window) DestroyWindow(s->window);
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                   kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
          log::get("window")->warn("Sayfanın işlemi kapandı; sayfa yeniden yükleniyor");
          if (s->view) s->view->Reload();
        }
        return S_OK;
      }).Get(),
      &token);

  view->AddScriptToExecuteOnDocumentCreated(win::to_wide(bridge->page_script()).c_str(), nullptr);
  resize();
  controller->put_IsVisible(TRUE);
  view->Navigate(win::to_wide(page_url).c_str());
}

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
  return message;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  auto* shared = reinterpret_cast<Shared*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!shared) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == taskbar_created_message()) {
    shared->taskbar.Reset();  // made again on the next progress
    return 0;
  }
  switch (message) {
    case WM_NORV_TASK:
      shared->run_tasks();
      return 0;
    case WM_SIZE:
      shared->resize();
      return 0;
    case WM_SETFOCUS:
      if (shared->controller) shared->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_GETMINMAXINFO: {
      // The minimum size at the window's own scale.
      const UINT dpi = GetDpiForWindow(hwnd);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      RECT frame{0, 0, MulDiv(shared->min_width, int(dpi), 96), MulDiv(shared->min_height, int(dpi), 96)};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE: {
      if (shared->in_closing_handler) return 0;  // its dialog is still open
      std::function<bool()> handler;
      {
        std::lock_guard lock(shared->mutex);
        handler = shared->closing;
      }
      bool close = true;
      if (handler) {
        shared->in_closing_handler = true;
        try {
          close = handler();
        } catch (const std::exception& e) {
          log::get("window")->warn("Kapatma işleyicisi başarısız: {}", e.what());
        }
        shared->in_closing_handler = false;
      }
      if (close) DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY:
      if (shared->controller) shared->controller->Close();
      shared->close();
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_class(HBRUSH background) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  // The program's icon is the executable's first icon resource.
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background;
  wc.lpszClassName = WINDOW_CLASS;
  UnregisterClassW(WINDOW_CLASS, wc.hInstance);  // a class of an earlier window of this process
  if (!RegisterClassExW(&wc)) throw std::system_error(int(GetLastError()), std::system_category(), "RegisterClassExW");
}

// TaskDialogIndirect comes from Common Controls 6 (the manifest asks for
// it); a system without it gets the plain message box.
std::optional<bool> ask(HWND owner, const std::string& title, const std::string& text) {
  using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  const std::wstring wide_title = win::to_wide(title), wide_text = win::to_wide(text);
  HMODULE controls = GetModuleHandleW(L"comctl32.dll");
  if (!controls) controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto task_dialog = controls ? reinterpret_cast<TaskDialogFunction>(
                                    reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")))
                              : nullptr;
  if (task_dialog) {
    const TASKDIALOG_BUTTON buttons[] = {{IDYES, L"Evet"}, {IDNO, L"Hayır"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = wide_title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = wide_title.c_str();
    config.pszContent = wide_text.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = IDNO;
    int pressed = 0;
    if (SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr))) return pressed == IDYES;
  }
  return MessageBoxW(owner, wide_text.c_str(), wide_title.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

std::vector<std::string> choose_files(HWND owner) {
  std::vector<std::string> paths;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    log::get("window")->warn("Dosya seçme penceresi açılamadı");
    return paths;
  }
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  dialog->SetOptions(flags | FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(L"Dosya ekle");
  dialog->SetOkButtonLabel(L"Ekle");
  if (FAILED(dialog->Show(owner))) return paths;  // cancelled
  ComPtr<IShellItemArray> items;
  DWORD count = 0;
  if (FAILED(dialog->GetResults(&items)) || FAILED(items->GetCount(&count))) return paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    CoTaskString path;
    if (SUCCEEDED(items->GetItemAt(i, &item)) && SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path.text))) {
      paths.push_back(path.utf8());
    }
  }
  return paths;
}

class WinAppWindow final : public Window {
 public:
  WinAppWindow(const WindowOptions& options, BridgeCall bridge);
  ~WinAppWindow() override;
  WinAppWindow(const WinAppWindow&) = delete;
  WinAppWindow& operator=(const WinAppWindow&) = delete;

  void eval(const std::string& script) override;
  void destroy() override;
  void restore() override;
  void set_on_top(bool on_top) override;
  std::vector<std::string> open_files_dialog() override;
  std::optional<bool> confirm(const std::string& title, const std::string& text) override;
  void set_closing_handler(std::function<bool()> handler) override;
  void run() override;
  void set_title(const std::string& title) override;
  void set_progress(std::optional<double> fraction) override;
  bool is_active() override;
  void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) override;

 private:
  void finish();

  ComApartment apartment_;  // first made, last gone
  Loader loader_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Brush> brush_;
  bool finished_ = false;
};

WinAppWindow::WinAppWindow(const WindowOptions& options, BridgeCall bridge) : shared_(std::make_shared<Shared>()) {
  if (FAILED(apartment_.result)) throw WebViewStartError(WebView2Stage::environment, apartment_.result);
  if (!loader_.usable()) throw WebViewStartError(WebView2Stage::loader, HRESULT_FROM_WIN32(loader_.error));
  Shared& s = *shared_;
  s.bridge = std::make_unique<BridgeChannel>(std::move(bridge), options.operations, BridgeTransport::web_message);
  s.min_width = options.min_width;
  s.min_height = options.min_height;
  const bool dark = system_uses_dark_mode();
  s.background = parse_rgb(dark ? options.background_dark : options.background).value_or(Rgb{255, 255, 255});

  std::filesystem::path page(options.page);
  s.server = PageServer::start(page.parent_path());
  s.origin = s.server->base_url();
  s.page_url = s.origin + page.filename().string();

  // The web view's folder of its own, in the temporary folder, removed at
  // exit. In private mode it holds only the runtime's working files.
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
  s.user_data = std::filesystem::path(std::wstring(temp, temp_length)) /
                (L"norvane-webview-" + std::to_wstring(GetCurrentProcessId()));

  brush_ = std::make_unique<Brush>(RGB(s.background.r, s.background.g, s.background.b));
  register_class(brush_->handle);
  HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, win::to_wide(options.title).c_str(), WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, CW_USEDEFAULT, options.width, options.height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &s);
  if (!hwnd) throw WebViewStartError(WebView2Stage::controller, HRESULT_FROM_WIN32(GetLastError()));
  s.window = hwnd;
  s.handle = hwnd;
  if (dark) {
    const BOOL on = TRUE;
    DwmSetWindowAttribute(hwnd, 20 /* DWMWA_USE_IMMERSIVE_DARK_MODE */, &on, sizeof on);
  }
  // The size at the window's scale, centred on its monitor's work area.
  const UINT dpi = GetDpiForWindow(hwnd);
  RECT frame{0, 0, MulDiv(options.width, int(dpi), 96), MulDiv(options.height, int(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const RECT& work = monitor.rcWork;
  SetWindowPos(hwnd, nullptr, work.left + std::max(0, int(work.right - work.left - width) / 2),
               work.top + std::max(0, int(work.bottom - work.top - height) / 2), width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);

  std::weak_ptr<Shared> weak = shared_;
  HRESULT called = loader_.create_environment(
      nullptr, s.user_data.wstring().c_str(), nullptr,
      webview2::EnvironmentCompleted::make([weak](HRESULT result, ICoreWebView2Environment* environment) {
        if (auto s = weak.lock()) s->on_environment(result, environment);
        return S_OK;
      }).Get());
  if (FAILED(called)) s.fail_start(WebView2Stage::environment, called);

  // Both answers come through this thread's loop.
  MSG message;
  while (!s.started && !s.start_error && !s.is_closed()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for run()
      break;
    }
    if (got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (s.start_error) {
    WebViewStartError error = *s.start_error;
    log::get("window")->error("WebView2 başlatılamadı: {}", error.what());
    if (s.window) DestroyWindow(s.window);
    // The closed window's quit message would end the message box that tells
    // the user at once: it is taken off the queue.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    finish();
    throw error;
  }
}

WinAppWindow::~WinAppWindow() {
  if (shared_->on_ui() && shared_->window) DestroyWindow(shared_->window);
  finish();
}

// After the window: the page server stops, the runtime's objects go (on
// this thread, before COM), and the web view's folder is removed.
void WinAppWindow::finish() {
  if (finished_ || !shared_->on_ui()) return;
  finished_ = true;
  Shared& s = *shared_;
  if (s.server) s.server->stop();
  s.view.Reset();
  s.controller.Reset();
  s.environment.Reset();
  s.taskbar.Reset();
  std::error_code error;
  std::filesystem::remove_all(s.user_data, error);
  if (error) log::get("window")->info("WebView2 veri klasörü silinemedi: {}", error.message());
}

void WinAppWindow::eval(const std::string& script) {
  shared_->dispatch([shared = shared_, script]() {
    if (shared->view) shared->view->ExecuteScript(win::to_wide(script).c_str(), nullptr);
  });
}

void WinAppWindow::destroy() {
  shared_->dispatch([shared = shared_]() {
    if (shared->window) DestroyWindow(shared->window);
  });
}

void WinAppWindow::restore() {
  shared_->dispatch([shared = shared_]() {
    HWND hwnd = shared->window;
    if (!hwnd) return;
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    ShowWindow(hwnd, SW_SHOW);
    // A later launch allowed this process to come to the front.
    SetForegroundWindow(hwnd);
    BringWindowToTop(hwnd);
  });
}

void WinAppWindow::set_on_top(bool on_top) {
  shared_->dispatch([shared = shared_, on_top]() {
    if (shared->window) {
      SetWindowPos(shared->window, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
  });
}

std::vector<std::string> WinAppWindow::open_files_dialog() {
  auto shared = shared_;
  std::function<std::vector<std::string>()> work = [shared]() {
    return shared->window ? choose_files(shared->window) : std::vector<std::string>();
  };
  return on_ui_and_wait<std::vector<std::string>>(shared_, std::move(work), {});
}

std::optional<bool> WinAppWindow::confirm(const std::string& title, const std::string& text) {
  auto shared = shared_;
  std::function<std::optional<bool>()> work = [shared, title, text]() -> std::optional<bool> {
    if (!shared->window) return std::nullopt;
    return ask(shared->window, title, text);
  };
  return on_ui_and_wait<std::optional<bool>>(shared_, std::move(work), std::nullopt);
}

void WinAppWindow::set_closing_handler(std::function<bool()> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = std::move(handler);
}

void WinAppWindow::set_title(const std::string& title) {
  shared_->dispatch([shared = shared_, title]() {
    if (shared->window) SetWindowTextW(shared->window, win::to_wide(title).c_str());
  });
}

void WinAppWindow::set_progress(std::optional<double> fraction) {
  shared_->dispatch([shared = shared_, fraction]() {
    if (!shared->window) return;
    if (!shared->taskbar) {
      ComPtr<ITaskbarList3> list;
      if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&list))) ||
          FAILED(list->HrInit())) {
        return;
      }
      shared->taskbar = list;
    }
    if (fraction) {
      shared->taskbar->SetProgressState(shared->window, TBPF_NORMAL);
      shared->taskbar->SetProgressValue(shared->window, static_cast<ULONGLONG>(*fraction * 1000.0 + 0.5), 1000);
    } else {
      shared->taskbar->SetProgressState(shared->window, TBPF_NOPROGRESS);
    }
  });
}

bool WinAppWindow::is_active() {
  HWND hwnd = shared_->handle.load();
  return hwnd && GetForegroundWindow() == hwnd;
}

void WinAppWindow::set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->dropped = std::move(handler);
}

void WinAppWindow::run() {
  if (!shared_->on_ui()) throw std::logic_error("the window's loop must run on the thread that made it");
  MSG message;
  while (!shared_->is_closed()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  finish();
}

}  // namespace

WebViewStartError::WebViewStartError(WebView2Stage stage, long hresult)
    : std::runtime_error(webview2_failure_text(stage, hresult)), stage_(stage), hresult_(hresult) {}

std::optional<std::string> webview2_loader_version() {
  Loader loader;
  if (!loader.usable()) return std::nullopt;
  CoTaskString version;
  const HRESULT result = loader.browser_version(nullptr, &version.text);
  if (FAILED(result) || !version.text || !*version.text) return std::nullopt;  // 0x80070002: no runtime
  return version.utf8();
}

std::unique_ptr<Window> create_win_window(const WindowOptions& options, BridgeCall bridge) {
  return std::make_unique<WinAppWindow>(options, std::move(bridge));
}

}  // namespace norv
