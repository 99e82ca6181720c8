// The program's real window run under Wine, over the stand-in runtime
// (tests/windows/standin_runtime.cpp) copied beside it as WebView2Loader.dll.
// The test plays the page: it listens on a loopback port that the stand-in
// connects to, reads what the window asks of the web view (its settings, the
// bridge script, the navigation, the scripts that push the state, the
// replies) and sends the page's bridge messages and drops.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devservice.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "standin_line.hpp"
#include "test_process.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::windows_of;

struct Socket {
  SOCKET handle = INVALID_SOCKET;
  Socket() = default;
  explicit Socket(SOCKET s) : handle(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
};

// One event the stand-in web view reported.
struct Event {
  std::string kind, text;
};

// The test's end of the stand-in's line: it listens on a loopback port,
// takes the web view's connection, and keeps every event it reports.
class Page {
 public:
  Page() {
    listener_.handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_.handle, 1);
    int size = sizeof address;
    getsockname(listener_.handle, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Page() {
    if (connection_.handle != INVALID_SOCKET) shutdown(connection_.handle, SD_BOTH);
    if (reader_.joinable()) reader_.join();
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // Takes the web view's connection; false when none came.
  bool accept_web_view(std::chrono::seconds limit) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_.handle, &ready);
    timeval wait{static_cast<long>(limit.count()), 0};
    if (select(0, &ready, nullptr, nullptr, &wait) != 1) return false;
    connection_.handle = accept(listener_.handle, nullptr, nullptr);
    if (connection_.handle == INVALID_SOCKET) return false;
    reader_ = std::thread([this] { read(); });
    return true;
  }

  void send(const std::string& kind, const std::string& text) {
    const std::string line = kind + " " + test::escape_line(text) + "\n";
    ::send(connection_.handle, line.data(), int(line.size()), 0);
  }

  // The first event after `from` (an index into every event so far) of
  // `kind` whose text holds `part`; its index, or -1 when none came in time.
  int wait_event(const std::string& kind, const std::string& part, size_t from = 0,
                 std::chrono::milliseconds limit = 60s) {
    int found = -1;
    test::wait_for(
        [&] {
          std::lock_guard lock(mutex_);
          for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i].kind == kind && events_[i].text.find(part) != std::string::npos) {
              found = int(i);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  [[nodiscard]] std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  void read() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      const int n = recv(connection_.handle, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        const size_t space = line.find(' ');
        std::lock_guard lock(mutex_);
        events_.push_back({line.substr(0, space), space == std::string::npos ? "" : test::unescape_line(line.substr(space + 1))});
      }
    }
  }

  struct Winsock {
    Winsock() {
      WSADATA data;
      WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
  } winsock_;  // before the sockets, gone after them
  Socket listener_, connection_;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The texts of the message boxes process `pid` shows, to tell why a start failed.
std::string boxes_of(DWORD pid) {
  std::wstring text;
  for (HWND box : windows_of(pid, L"#32770")) {
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
          wchar_t buffer[1024] = {};
          GetWindowTextW(child, buffer, 1024);
          *reinterpret_cast<std::wstring*>(data) += std::wstring(buffer) + L" | ";
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
  }
  return win::to_utf8(text);
}

// The program in a sandbox folder beside the stand-in runtime, its data in
// the sandbox too.
class Program {
 public:
  // `extra`: more of the program's environment, "NAME=value" each.
  explicit Program(int page_port, const std::vector<std::wstring>& extra = {}) {
    const fs::path here = executable_dir();
    for (const char* file : {"norvane_probe.exe", "norvane_window.dll"}) fs::copy_file(here / file, dir_.path() / file);
    fs::copy_file(here / "standin_runtime.dll", dir_.path() / "WebView2Loader.dll");
    fs::create_directories(dir_.path() / "AppData");
    const std::wstring data = dir_.path().wstring() + L"\\AppData";
    for (const wchar_t* name : {L"APPDATA", L"LOCALAPPDATA"}) environment_ += std::wstring(name) + L"=" + data + L'\0';
    environment_ += L"NORV_STANDIN_PORT=" + std::to_wstring(page_port) + L'\0';
    for (const auto& variable : extra) environment_ += variable + L'\0';
    for (const wchar_t* name : {L"SystemRoot", L"WINDIR", L"TEMP", L"TMP", L"PATH", L"USERPROFILE", L"WINEPREFIX"}) {
      wchar_t value[4096];
      const DWORD n = GetEnvironmentVariableW(name, value, 4096);
      if (n > 0 && n < 4096) environment_ += std::wstring(name) + L"=" + value + L'\0';
    }
    environment_ += L'\0';
  }

  // A launch of the program with `paths` as its arguments.
  bool launch(Process& process, const std::vector<fs::path>& paths = {}) {
    std::wstring command = L"\"" + (dir_.path() / "norvane_probe.exe").wstring() + L"\"";
    for (const auto& path : paths) command += L" \"" + path.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Started in the build's folder on drive Z:, where the development
    // build's page lies under the same path as on Linux.
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          environment_.data(), executable_dir().wstring().c_str(), &startup, &process.info);
  }

  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::wstring environment_;
};

const std::string PUSH = "window.norv && window.norv.render(";

// The real window run over the stand-in runtime, the test playing the page:
// the web view set up, the page's ready call and the pushed sign-in screen,
// a refused operation, a dropped file, a second launch's path, the close.
TEST(WindowRun, ThePagePlayedOverTheStandInRuntimeDrivesTheRealWindow) {
  Page page;
  Program program(page.port());
  Process first;
  ASSERT_TRUE(program.launch(first));
  ASSERT_TRUE(page.accept_web_view(60s)) << "the window never made its web view; its boxes: "
                                         << boxes_of(first.info.dwProcessId);

  // The web view as the window sets it up: the bridge's script before the
  // page, the page from the page server on loopback, nothing of the host's
  // objects for the page.
  const int navigated = page.wait_event("navigate", "http://127.0.0.1:");
  ASSERT_GE(navigated, 0);
  const int bridge_script = page.wait_event("document-script", "chrome.webview");
  ASSERT_GE(bridge_script, 0);
  EXPECT_LT(bridge_script, navigated);
  EXPECT_GE(page.wait_event("setting", "IsWebMessageEnabled 1", 0, 1s), 0);
  EXPECT_GE(page.wait_event("setting", "AreHostObjectsAllowed 0", 0, 1s), 0);

  // 1. The page reports that it is ready: the call is answered with its id,
  // 2. and the sign-in screen is pushed.
  size_t mark = page.count();
  page.send("message", R"({"name":"ready","args":[],"id":1})");
  EXPECT_GE(page.wait_event("reply", R"("id":1)", mark), 0);
  EXPECT_GE(page.wait_event("script", PUSH, mark), 0);
  EXPECT_GE(page.wait_event("script", R"("screen":"signin")", mark), 0);

  // An operation the page has no right to is answered with nothing and
  // runs nothing.
  mark = page.count();
  page.send("message", R"({"name":"no_such_operation","args":[],"id":2})");
  EXPECT_GE(page.wait_event("reply", R"("id":2)", mark), 0);

  // 4. A file dropped on the page reaches the list as its path.
  test::TempDir files;
  const fs::path report = files.write("rapor-bırakılan.txt", std::string(1000, 'r'));
  mark = page.count();
  page.send("drop", win::to_utf8(report.wstring()));
  EXPECT_GE(page.wait_event("script", "rapor-b", mark), 0) << "the dropped file never reached a pushed state";

  // A second launch's paths reach the same window, and the launch ends.
  const fs::path second_file = files.write("ikinci.txt", "2");
  mark = page.count();
  Process second;
  ASSERT_TRUE(program.launch(second, {second_file}));
  EXPECT_EQ(second.wait(60000), std::optional<DWORD>(0));
  EXPECT_GE(page.wait_event("script", "ikinci.txt", mark), 0);

  // Closed by the user with no send running: the window ends the run.
  const auto windows = windows_of(first.info.dwProcessId, L"NorvaneWindow");
  ASSERT_EQ(windows.size(), 1u);
  PostMessageW(windows.front(), WM_CLOSE, 0, 0);
  EXPECT_EQ(first.wait(60000), std::optional<DWORD>(0));
}

// The state a push script carries; null for any other script.
nlohmann::json pushed_state(const std::string& script) {
  if (script.rfind(PUSH, 0) != 0 || script.size() < PUSH.size() + 1) return nullptr;
  auto state = nlohmann::json::parse(script.substr(PUSH.size(), script.size() - PUSH.size() - 1), nullptr, false);
  return state.is_discarded() ? nlohmann::json(nullptr) : state;
}

// Wine's winebrowser starts the browsers this value names; for the test,
// capture-url, which only notes the address. Put back on destruction.
class BrowserOfTheTest {
 public:
  BrowserOfTheTest() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, KEY_PATH, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    key_ = key;
    wchar_t old[2048] = {};
    DWORD size = sizeof old;
    if (RegQueryValueExW(key_, L"Browsers", nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
      old_ = old;
    }
    const std::wstring browser = win::to_wide(NORV_SOURCE_DIR "/tests/windows/capture-url");
    RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(browser.c_str()),
                   DWORD((browser.size() + 1) * sizeof(wchar_t)));
  }
  ~BrowserOfTheTest() {
    if (old_) {
      RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->c_str()),
                     DWORD((old_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, L"Browsers");
    }
    RegCloseKey(key_);
  }
  BrowserOfTheTest(const BrowserOfTheTest&) = delete;
  BrowserOfTheTest& operator=(const BrowserOfTheTest&) = delete;

 private:
  static constexpr const wchar_t* KEY_PATH = L"Software\\Wine\\WineBrowser";
  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
};

// The value of `name` in the query of `url`.
std::string query_value(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 1;
  return url.substr(start, url.find_first_of("&\r\n", start) - start);
}

// Disabled until it has been run once against the development service
// under Wine (written with the case above, whose start it shares).
TEST(WindowRun, DISABLED_SignInThroughTheServicesConnectPage) {
  test::DevService service;
  BrowserOfTheTest browser;
  const std::string urls = NORV_BUILD_DIR "/tests/windows/standin-urls.txt";
  fs::remove("Z:" + urls);
  Page page;
  Program program(page.port(), {L"NORV_SERVER_URL=" + win::to_wide(service.url()),
                                L"NORV_STANDIN_URLS=" + win::to_wide(urls)});
  Process run;
  ASSERT_TRUE(program.launch(run));
  ASSERT_TRUE(page.accept_web_view(60s));
  ASSERT_GE(page.wait_event("navigate", "http://127.0.0.1:"), 0);
  page.send("message", R"({"name":"ready","args":[],"id":1})");
  ASSERT_GE(page.wait_event("script", R"("screen":"signin")"), 0);

  // "Giriş yap": the connect page opens in the browser, the window waits.
  size_t mark = page.count();
  page.send("message", R"({"name":"login","args":[],"id":2})");
  ASSERT_GE(page.wait_event("script", R"("screen":"connecting")", mark), 0);
  std::string connect;
  ASSERT_TRUE(test::wait_for(
      [&] {
        connect = test::read_file("Z:" + urls);
        return connect.find("/desktop/connect?") != std::string::npos;
      },
      60s))
      << "no address reached the browser";
  EXPECT_EQ(connect.rfind(service.url(), 0), 0u) << connect;

  // The user approves on the connect page: the window leaves the sign-in.
  mark = page.count();
  const auto approved = service.approve(std::stoi(query_value(connect, "port")), query_value(connect, "state"));
  EXPECT_EQ(approved["status"], 200) << approved.dump();
  EXPECT_TRUE(test::wait_for(
      [&] {
        const auto events = page.events();
        for (size_t i = mark; i < events.size(); ++i) {
          const auto state = pushed_state(events[i].text);
          if (state.is_object() && state.value("screen", "") != "connecting" && state.value("screen", "") != "signin" &&
              state.value("screen", "") != "") {
            return true;
          }
        }
        return false;
      },
      60s))
      << "no signed-in state was pushed";

  const auto windows = windows_of(run.info.dwProcessId, L"NorvaneWindow");
  ASSERT_EQ(windows.size(), 1u);
  PostMessageW(windows.front(), WM_CLOSE, 0, 0);
  EXPECT_EQ(run.wait(60000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace norv
