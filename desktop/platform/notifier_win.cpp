// Windows notifications: a balloon of an icon in the notification area.
// A thread of its own owns a message-only window that receives the icon's
// messages; a click on the balloon runs its action, and the icon goes away
// when the balloon closes.

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notifier.hpp"

namespace norv {

namespace {

// Numbers from WM_APP up are left to applications, so these don't collide with system messages.
constexpr UINT ICON_MESSAGE = WM_APP + 1;
constexpr UINT SHOW_MESSAGE = WM_APP + 2;
constexpr UINT ICON_ID = 1;

// The first call counts the UTF-16 units and the second fills them: "Aç" is 3 bytes and gives 2
// units. Empty text returns early because the conversion fails on a length of zero.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

template <std::size_t N>
void copy_into(wchar_t (&target)[N], const std::wstring& text) {
  // _TRUNCATE cuts long text to N - 1 characters plus the terminator, where the call would
  // otherwise treat it as an invalid argument.
  wcsncpy_s(target, N, text.c_str(), _TRUNCATE);
}

// notify stores the text and action and posts a message; the loop thread then shows the balloon
// and handles its events. There is one slot, so a newer call replaces the text and action of the
// one before.
class BalloonNotifier final : public Notifier {
 public:
  BalloonNotifier() {
    std::thread([this] { loop(); }).detach();  // lives with the process, as the object does
    std::unique_lock lock(mutex_);
    // Waits until the loop thread has tried to create its window, so window_ has its final value
    // before any notify. started_ is set on failure too, or this would wait forever.
    ready_.wait(lock, [this] { return started_; });
  }

  void notify(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    HWND window;
    {
      std::lock_guard lock(mutex_);
      pending_title_ = wide(title);
      pending_body_ = wide(body);
      click_ = std::move(on_click);
      window = window_;
    }
    // Posting hands the work to the thread that owns the window and doesn't wait for it.
    if (window) PostMessageW(window, SHOW_MESSAGE, 0, 0);
  }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null for messages that arrive while the window is being created; those go to the default
    // handler.
    auto* self = reinterpret_cast<BalloonNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == SHOW_MESSAGE) {
      self->show(window);
      return 0;
    }
    if (self && message == ICON_MESSAGE) {
      switch (LOWORD(lparam)) {
        case NIN_BALLOONUSERCLICK: {
          std::function<void()> click;
          {
            std::lock_guard lock(self->mutex_);
            click = self->click_;
          }
          // Called without the lock, so the action may call notify. It runs on the loop thread, so
          // a slow one delays later balloons.
          if (click) click();
          self->remove(window);
          break;
        }
        case NIN_BALLOONTIMEOUT:
        case NIN_BALLOONHIDE: self->remove(window); break;
        default: break;
      }
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void show(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = ICON_ID;
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_INFO;
    data.uCallbackMessage = ICON_MESSAGE;
    data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!data.hIcon) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32516));  // IDI_INFORMATION
    data.dwInfoFlags = NIIF_INFO;
    copy_into(data.szTip, L"Norvane");
    {
      std::lock_guard lock(mutex_);
      copy_into(data.szInfoTitle, pending_title_);
      copy_into(data.szInfo, pending_body_);
    }
    // Modifying succeeds while the icon is still there and reuses it; otherwise it fails and the
    // icon is added.
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) Shell_NotifyIconW(NIM_ADD, &data);
  }

  // The window and ICON_ID together name the icon. A repeated removal merely fails, and the result
  // is ignored.
  void remove(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void loop() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"NorvaneNotifications";
    RegisterClassW(&cls);
    // Created on this thread because a window's messages go to the queue of the thread that
    // created it.
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance,
                                  nullptr);
    // Set before window_ is published, so the first SHOW_MESSAGE already finds the object.
    if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      started_ = true;
    }
    ready_.notify_all();
    if (!window) return;  // no notifications: notify does nothing
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }

  // Guards the fields that notify and the loop thread share.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  HWND window_ = nullptr;
  std::wstring pending_title_, pending_body_;
  std::function<void()> click_;
};

}  // namespace

std::shared_ptr<Notifier> system_notifier() {
  // One icon and its thread for the process.
  static std::shared_ptr<Notifier> notifier = std::make_shared<BalloonNotifier>();
  return notifier;
}

}  // namespace norv
