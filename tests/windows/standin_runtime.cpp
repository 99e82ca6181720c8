// A stand-in WebView2 runtime: WebView2Loader.dll's two exports over an
// environment, a controller and a web view of its own, small COM objects
// that play no page. They tell a test what the program asks of them and let
// the test play the page's part. No WebView2 runtime runs under Wine; with
// this one the program's real window run does.
//
// The test listens on a loopback port and names it in NORV_STANDIN_PORT; the
// web view connects to it when it is made. One line per event, its text
// escaped (\\ \n \r) so that it stays on one line:
//   from the web view    navigate <url>          Navigate
//                        document-script <text>  AddScriptToExecuteOnDocumentCreated
//                        script <text>           ExecuteScript
//                        reply <text>            PostWebMessageAsString
//                        reply-json <text>       PostWebMessageAsJson
//                        setting <name> <0|1>    a setting put
//   from the test        message <text>          a web message from the page,
//                                                from the address last navigated to
//                        drop <path>\t<path>...  the page's drop: the text "drop"
//                                                with the files as additional objects
// Every event of the test reaches the program's handlers on the thread that
// made the web view, through its message loop, as the runtime's do.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wide.hpp"
#include "standin_line.hpp"
#include "window/webview2_com.hpp"

namespace {

using Microsoft::WRL::ComPtr;

// A null pointer from the program becomes an empty string, so the event is still sent, as its
// kind, a space and no text.
std::string utf8(const wchar_t* text) { return text ? norv::win::to_utf8(text) : std::string(); }

std::wstring wide(const std::string& text) { return norv::win::to_wide(text); }

// Copies text into memory from the COM task allocator, because the interfaces here hand strings
// over to a caller who frees them with CoTaskMemFree. The size counts the terminator: "drop" takes
// 5 characters, 10 bytes with Windows' two-byte wchar_t. Null comes back when the allocation
// fails, and the callers turn that into E_OUTOFMEMORY.
LPWSTR co_task_copy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}


// One COM object of one interface (and the interfaces it derives from, named
// by `answers`), counting its own references.
template <class Interface>
class Object : public Interface {
 public:
  // The derived class decides through answers() which interface IDs it accepts beyond IUnknown.
  // One cast serves them all, since a COM interface derived from another begins with its base's
  // methods in the same order. An unknown ID leaves null in the caller's pointer along with
  // E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || answers(riid)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The decision to delete rests on the value the atomic decrement returned, not on a second read
  // of references_. When two threads release together, just one of them sees zero, and nothing
  // touches the object after the delete.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Builds an object and hands its first reference to the returned pointer. The count starts at 1,
  // so Attach takes that reference over without adding one; a plain assignment would raise the
  // count to 2 and the object would never be deleted.
  template <class T, class... Args>
  static ComPtr<T> make(Args&&... args) {
    ComPtr<T> object;
    object.Attach(new T(std::forward<Args>(args)...));  // counts its own references
    return object;
  }

 protected:
  // Virtual, because Release deletes through this base: the derived class's strings, vectors and
  // pointers are destroyed only if its own destructor runs.
  virtual ~Object() = default;
  // Names the most derived interface alone. A class whose interface extends one the program also
  // asks for must override this, as MessageArgs does.
  virtual bool answers(REFIID riid) { return riid == __uuidof(Interface); }

 private:
  // Starts at 1 for the creator's reference, which make() passes on.
  std::atomic<ULONG> references_{1};
};

// The line to the test: a loopback connection, a reader thread that queues
// what the test sends, and a message-only window on the web view's thread
// that the reader wakes to hand it over.
class TestLine {
 public:
  using Deliver = std::function<void(const std::string& line)>;

  // Must run on the thread whose message loop is to receive the test's events, since a window's
  // messages go to the thread that created it. The window exists before the connection, so the
  // reader has somewhere to post from its first line on. Without a port, or when the connection
  // fails, the object still stands, and send() then does nothing.
  TestLine(Deliver deliver) : deliver_(std::move(deliver)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NorvStandinLine";
    // A second TestLine in the same process finds the class already registered. The result is not
    // checked, and the window is created from the class that is there.
    RegisterClassW(&wc);
    // A child of HWND_MESSAGE is never shown and gets no broadcasts, but it does take posted
    // messages, which is all the reader needs.
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    // Set only after creation, so messages sent while the window is being made find no object in
    // procedure() and go to DefWindowProcW.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    char port[16] = {};
    if (!GetEnvironmentVariableA("NORV_STANDIN_PORT", port, sizeof port)) return;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect blocks, and the test must already be listening by now: there is no second try.
    // On failure socket_ goes back to INVALID_SOCKET, the one mark that send() and the destructor
    // use for "no line".
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
      return;
    }
    // Started last, because read() uses socket_ and window_ without a lock and both must have
    // their final values. The early returns above leave reader_ not joinable, which the destructor
    // checks.
    reader_ = std::thread([this] { read(); });
  }
  // Not copyable: the window's user data and the reader thread both hold this object's address.
  TestLine(const TestLine&) = delete;
  TestLine& operator=(const TestLine&) = delete;
  // The order matters. Ending the connection makes the reader's blocking recv return, so that join
  // can finish; the window goes only after the join, since the reader posts to it. DestroyWindow
  // works only on the thread that created the window, so the last owner has to let go there.
  // WSACleanup balances the constructor's WSAStartup.
  ~TestLine() {
    if (socket_ != INVALID_SOCKET) {
      shutdown(socket_, SD_BOTH);
      closesocket(socket_);
    }
    if (reader_.joinable()) reader_.join();
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    WSACleanup();
  }

  // Writes one event to the test. Escaping leaves the closing line end as the only one in the
  // line: a text of "a", a line end and "b" travels as a\nb with a backslash and an n. The lock is
  // held until the whole line is out, so lines sent from different threads cannot mix.
  void send(const std::string& kind, const std::string& text) {
    const std::string line = kind + " " + norv::test::escape_line(text) + "\n";
    std::lock_guard lock(mutex_);
    if (socket_ == INVALID_SOCKET) return;
    // A stream socket may take only part of the data. If it takes 4 bytes of a 10-byte line, the
    // next round sends the remaining 6 from offset 4. On an error the rest of the line is dropped
    // and the caller is not told.
    for (size_t sent = 0; sent < line.size();) {
      const int n = ::send(socket_, line.data() + sent, int(line.size() - sent), 0);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

 private:
  // Runs on the window's own thread when its message loop dispatches the reader's post, and so
  // brings the test's lines over from the reader thread.
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<TestLine*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_APP && self) {
      std::deque<std::string> lines;
      {
        // The queue is swapped out under the lock and delivered after it is released. A handler
        // run by deliver_ may well call back into send(), which takes the same mutex; holding it
        // here would deadlock. One message empties the whole queue, so if two posts are waiting,
        // the second may find nothing to deliver.
        std::lock_guard lock(self->mutex_);
        lines.swap(self->incoming_);
      }
      for (const auto& line : lines) self->deliver_(line);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // The reader thread's body. What recv returns need not match lines: after "message a", a line
  // end and "mess", the first line is queued and "mess" stays in buffer until the rest arrives.
  // The loop ends when the connection closes or fails, and an unfinished last line is dropped.
  void read() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const int n = recv(socket_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      size_t end;
      bool any = false;
      while ((end = buffer.find('\n')) != std::string::npos) {
        // Only incoming_ is shared with the window's thread; buffer belongs to this function and
        // needs no lock.
        std::lock_guard lock(mutex_);
        incoming_.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        any = true;
      }
      // Posted after the lines are queued, so that the message finds them there, and once per
      // received chunk rather than once per line.
      if (any) PostMessageW(window_, WM_APP, 0, 0);
    }
  }

  // Called only from procedure(), never from the reader thread, so the web view's handlers stay on
  // one thread.
  Deliver deliver_;
  HWND window_ = nullptr;
  // INVALID_SOCKET when no port was named or the connection failed.
  SOCKET socket_ = INVALID_SOCKET;
  std::thread reader_;
  // Guards incoming_ and keeps each sent line in one piece.
  std::mutex mutex_;
  // Complete lines in order of arrival, without their line ends and still escaped;
  // WebView::from_test unescapes them.
  std::deque<std::string> incoming_;
};

// One dropped file as the program sees it: an object that knows only its path. WebView::from_test
// makes one for each path in a "drop" line.
class File final : public Object<ICoreWebView2File> {
 public:
  explicit File(std::wstring path) : path_(std::move(path)) {}
  // Each call gives a new copy, which the caller frees; path_ stays with the object.
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* value) override {
    *value = co_task_copy(path_);
    return *value ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring path_;
};

// The list of dropped files behind MessageArgs::get_AdditionalObjects. Its items are held as
// IUnknown, so the caller has to query each one for ICoreWebView2File.
class Objects final : public Object<ICoreWebView2ObjectCollectionView> {
 public:
  explicit Objects(std::vector<ComPtr<IUnknown>> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
    *value = UINT32(items_.size());
    return S_OK;
  }
  // Valid indexes run from 0 to the count less one: with two files, index 2 gives E_INVALIDARG.
  // CopyTo adds a reference that the caller must release.
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    if (index >= items_.size()) return E_INVALIDARG;
    return items_[index].CopyTo(value);
  }

 private:
  std::vector<ComPtr<IUnknown>> items_;
};

// What a message handler receives: the address the page was at, the text, and the files of a drop.
// Its contents are fixed when it is made, so a later Navigate does not change the source of a
// message already being delivered.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs(std::wstring source, std::wstring text, std::vector<ComPtr<IUnknown>> objects)
      : source_(std::move(source)), text_(std::move(text)), objects_(std::move(objects)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = co_task_copy(source_);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  // Messages here are plain strings, so only TryGetWebMessageAsString gives the content.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    *value = co_task_copy(text_);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  // Success does not mean there is a list: a plain message gives S_OK and a null pointer, so the
  // caller must test the pointer too. With files, each call makes a new collection over the same
  // file objects, and CopyTo gives the caller a reference that outlives the temporary pointer.
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** value) override {
    *value = nullptr;
    if (objects_.empty()) return S_OK;  // no objects: the runtime gives none
    return make<Objects>(objects_).CopyTo(value);
  }

 protected:
  // Both IDs are needed. The handler's parameter has the older interface type, and a program that
  // wants the dropped files queries it for the newer one, which declares get_AdditionalObjects.
  bool answers(REFIID riid) override {
    return riid == __uuidof(ICoreWebView2WebMessageReceivedEventArgs2) ||
           riid == __uuidof(ICoreWebView2WebMessageReceivedEventArgs);
  }

 private:
  std::wstring source_, text_;
  std::vector<ComPtr<IUnknown>> objects_;
};

// Reports each setting the program puts and stores none of them, so the getters have no value to
// give and return E_NOTIMPL.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  explicit Settings(std::shared_ptr<TestLine> line) : line_(std::move(line)) {}
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL *isScriptEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) override { return record("IsScriptEnabled", isScriptEnabled); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL *isWebMessageEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) override { return record("IsWebMessageEnabled", isWebMessageEnabled); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL *areDefaultScriptDialogsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL areDefaultScriptDialogsEnabled) override { return record("AreDefaultScriptDialogsEnabled", areDefaultScriptDialogsEnabled); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL *isStatusBarEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) override { return record("IsStatusBarEnabled", isStatusBarEnabled); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL *areDevToolsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) override { return record("AreDevToolsEnabled", areDevToolsEnabled); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) override { return record("AreDefaultContextMenusEnabled", enabled); }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL *allowed) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override { return record("AreHostObjectsAllowed", allowed); }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override { return record("IsZoomControlEnabled", enabled); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) override { return record("IsBuiltInErrorPageEnabled", enabled); }
 private:
  // Any nonzero BOOL is reported as 1. Turning the developer tools off, for example, sends
  // "setting AreDevToolsEnabled 0".
  HRESULT record(const char* name, BOOL value) {
    line_->send("setting", std::string(name) + (value ? " 1" : " 0"));
    return S_OK;
  }
  // Shared with the web view. The connection ends only when the last holder lets go, so a Settings
  // object the program keeps also keeps the line open.
  std::shared_ptr<TestLine> line_;
};

// The web view the program talks to. Calls from the program go out as lines through line_; lines
// from the test come back through from_test() to the handlers registered for web messages. No page
// is loaded and no script runs.
class WebView final : public Object<ICoreWebView2> {
 public:
  // Connects to the test on the calling thread, which becomes the thread that receives its events.
  // The callback holds a plain pointer to the web view: a counted one would form a cycle, the view
  // owning the line and the line the view.
  WebView() {
    line_ = std::make_shared<TestLine>([this](const std::string& line) { from_test(line); });
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    return make<Settings>(line_).CopyTo(settings);
  }
  // Only remembers and reports the address; no navigation event follows. The remembered address is
  // what later messages give as their source.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    source_ = uri ? uri : L"";
    line_->send("navigate", utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    line_->send("reload", "");
    return S_OK;
  }
  // The handler is called before this method returns, so the program must be ready for its answer
  // during the call. Every script gets the same ID, and removing a script is not supported.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    line_->send("document-script", utf8(javaScript));
    if (handler) handler->Invoke(S_OK, L"standin-script");
    return S_OK;
  }
  // Answers at once with "null", the JSON text for a script that yields no value. A program that
  // waits for a real result does not get one here.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    line_->send("script", utf8(javaScript));
    if (handler) handler->Invoke(S_OK, L"null");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    line_->send("reply-json", utf8(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    line_->send("reply", utf8(text));
    return S_OK;
  }
  // The token is the handler's position counted from 1: the first gets 1, the second 2, and 0
  // never stands for a handler. The vector holds a reference to each handler.
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    messages_.push_back(handler);
    if (token) token->value = INT64(messages_.size());
    return S_OK;
  }
  // Empties the slot instead of erasing it, so the other tokens keep their positions: after token
  // 1 is removed, token 2 still means index 1. A token out of range is ignored and still gives
  // S_OK.
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    if (token.value > 0 && size_t(token.value) <= messages_.size()) messages_[size_t(token.value) - 1].Reset();
    return S_OK;
  }
  // Events the program listens to and the test does not raise.
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { return S_OK; }
  // These report success without keeping the handler or writing the token, so nothing here can be
  // unregistered later; the matching remove_ methods return E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*, EventRegistrationToken*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*) override { return S_OK; }
  // Not used by the program.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *uri) override { return E_NOTIMPL; }
  // The interface is abstract, so each of its methods needs a body before a WebView can be made. A
  // program that starts to use one of these gets a failure code back, and the method must then be
  // filled in here.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream *imageStream, ICoreWebView2CapturePreviewCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32 *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL *canGoBack) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL *canGoForward) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver **receiver) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR *title) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT *object) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL *containsFullScreenElement) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  // The controller's Close: no more events, the line to the test ends.
  void close() {
    // Lets go of the handlers first; one that holds a reference to the web view would otherwise
    // keep it alive in a cycle.
    messages_.clear();
    // From here on line_ is null, so the program must make no further call that reports to the
    // test, such as Navigate or ExecuteScript.
    line_.reset();
  }

 private:
  // Splits the line at its first space: "message hello world" has the kind "message" and the text
  // "hello world". A line without a space is all kind, with empty text. The text is unescaped only
  // after the split, so the test must double the backslashes of Windows paths.
  void from_test(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string text = space == std::string::npos ? "" : norv::test::unescape_line(line.substr(space + 1));
    std::vector<ComPtr<IUnknown>> files;
    std::wstring message = wide(text);
    if (kind == "drop") {
      // Cuts the text at tabs, which the escaping leaves alone, so a path cannot contain one. For
      // "a", a tab and "b", the first round takes 0 to 1, the second 2 to 3, and start becomes 4,
      // past the size of 3, which ends the loop. Empty pieces add no file.
      for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\t', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) files.push_back(make<File>(wide(text.substr(start, end - start))));
        start = end + 1;
      }
      // The files travel as objects; the text the handlers see is just this word, without the
      // paths.
      message = L"drop";
    } else if (kind != "message") {
      // A line of any other kind is ignored, and the test gets no answer to it.
      return;
    }
    // Keeps the web view alive through the loop, since a handler may release the program's last
    // reference to it.
    ComPtr<ICoreWebView2> self(this);
    // For a plain message files is empty, and get_AdditionalObjects then gives null.
    auto args = make<MessageArgs>(source_, message, std::move(files));
    // Because of the copy, a handler added during this message is first called for the next one,
    // and one removed during it may still be called for this one.
    auto handlers = messages_;  // a handler may add or remove one
    for (auto& handler : handlers) {
      // Slots emptied by remove_WebMessageReceived stay in the vector as null.
      if (handler) handler->Invoke(this, args.Get());
    }
  }

  // Null once close() has run.
  std::shared_ptr<TestLine> line_;
  // Empty until the first Navigate, so a message sent before it has no source address.
  std::wstring source_;
  // The handler with token n sits at index n - 1; nothing may be erased from the middle.
  std::vector<ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> messages_;
};

// Owns the single web view and makes it along with itself, so the connection to the test opens
// when the program asks for its controller.
class Controller final : public Object<ICoreWebView2Controller> {
 public:
  Controller() : view_(make<WebView>()) {}
  // Gives the same web view on each call, with a reference added for the caller.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override { return view_.CopyTo(view); }
  // Visibility, bounds, focus and accelerator keys are accepted without effect, as there is no
  // browser window to apply them to.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // close() is not part of ICoreWebView2, hence the cast; it holds because view_ is set only in
    // the constructor, and to a WebView. The object itself lives on until its references are gone.
    static_cast<WebView*>(view_.Get())->close();
    return S_OK;
  }
  // Not used by the program.
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL *isVisible) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT *bounds) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double *zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND *parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged(void) override { return E_NOTIMPL; }
 private:
  ComPtr<ICoreWebView2> view_;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  // Ignores the parent window and calls the handler before returning, on the caller's thread. The
  // local pointer drops its reference at the end, so the handler must take its own to keep the
  // controller.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Without a handler there is no way to hand the controller over, so none is made and no
    // connection is opened.
    if (!handler) return E_POINTER;
    auto controller = make<Controller>();
    handler->Invoke(S_OK, controller.Get());
    return S_OK;
  }
  // Not used by the program.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream *content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers, ICoreWebView2WebResourceResponse **response) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR *versionInfo) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override { return E_NOTIMPL; }
};

}  // namespace

// Gives a fixed version whatever browser folder is named, so a program that looks for a runtime
// this way finds one. The caller frees the string.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = co_task_copy(L"120.0.2210.91");
  return *version ? S_OK : E_OUTOFMEMORY;
}

// The start of the chain: environment, then controller, then web view with its line to the test.
// The folders and options are ignored, and the handler runs before this function returns, so it
// must take its own reference to the environment to keep it.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  ComPtr<ICoreWebView2Environment> environment = Object<ICoreWebView2Environment>::make<Environment>();
  done->Invoke(S_OK, environment.Get());
  // Reports that the creation was started; what the handler itself returned is not passed on.
  return S_OK;
}
