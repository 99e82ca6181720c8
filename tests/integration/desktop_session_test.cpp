// The Linux desktop bindings against a private session bus: a dbus-daemon of
// the test's own, with fake notification, portal and screen saver services
// that record every call made to them.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_window.hpp"
#include "platform/gdbus_linux.hpp"
#include "platform/notifier.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "test_support.hpp"
#include "app/window_run.hpp"

namespace norv {
namespace {

using gdbus::ConnectionPtr;
using gdbus::Unref;

// GLib frees its types with differing functions, so each owned type here gets its own deleter for
// std::unique_ptr. The pointer itself skips a null value; the check keeps a direct call on null
// from reaching GLib.
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* n) const {
    if (n) g_dbus_node_info_unref(n);
  }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const {
    if (l) g_main_loop_unref(l);
  }
};
struct ContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};

// A dbus-daemon listening on a socket in a folder of its own; stopped on destruction.
class PrivateBus {
 public:
  // Starts the daemon and blocks until a client can connect to it, so a test body can hand out
  // address() at once. It throws when the program cannot be started or does not answer within 10
  // seconds.
  PrivateBus() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    std::string listen = "--address=" + address_;
    GError* error = nullptr;
    // With --nofork the daemon stays the direct child, so the exit and wait calls in the
    // destructor act on the daemon itself and not on a parent that has already gone. The closing
    // nullptr ends the argument list.
    process_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "dbus-daemon", "--session", "--nofork",
                                    "--nopidfile", listen.c_str(), nullptr));
    // Ownership is taken after the call has filled `error`. The raw pointer stays valid for the
    // message below, because `owned` frees it only when the constructor is left.
    std::unique_ptr<GError, ErrorFree> owned(error);
    if (!process_) throw std::runtime_error(std::string("dbus-daemon: ") + error->message);
    // The socket's file is there before the daemon answers on it: ready once
    // a connection is taken.
    auto answers = [&] {
      if (!std::filesystem::exists(dir_.path() / "bus")) return false;
      // The message bus flag makes GDBus exchange the bus greeting while it connects, so a
      // non-null probe means the daemon speaks as a bus and not merely that something accepted the
      // socket.
      GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!probe) return false;
      g_dbus_connection_close_sync(probe, nullptr, nullptr);
      g_object_unref(probe);
      return true;
    };
    if (!test::wait_for(answers, std::chrono::seconds(10))) throw std::runtime_error("dbus-daemon did not listen");
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    // Waiting after the forced exit reaps the child, so the daemon is gone before the members are
    // destroyed and its folder with them.
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }

  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  // Declared first, so the folder exists when the constructor builds the address and is destroyed
  // last, after the process handle.
  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<GSubprocess, Unref> process_;
};

// GDBus checks incoming arguments and outgoing replies against these signatures. A binding that
// calls with other types gets an error reply and leaves no entry in the recorded calls. Two
// interfaces have a method named Inhibit with different arguments and results, so the method name
// alone does not tell which service was called.
constexpr const char* SERVICES_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="a{sv}"/>
      <arg direction="out" type="o"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="u"/>
    </method>
    <method name="UnInhibit"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

// The one handle given for a portal Inhibit call. serve() registers the Request object at this
// same path, which is how a later Close on the handle comes back to answer() and is recorded.
constexpr const char* REQUEST_PATH = "/org/freedesktop/portal/desktop/request/1_1/norv";

// The desktop session's services, served on a thread of their own. Each one
// is offered only when asked for; every call is recorded as
// "Interface.Method(args)".
class FakeDesktop {
 public:
  struct Offer {
    bool notifications = false;
    bool portal = false;
    bool screen_saver = false;
  };

  // Returns once the service thread has connected and asked for its names, so a binding created
  // afterwards finds the offered services on the bus. The XML is parsed before the thread starts,
  // because serve() looks up its interfaces in it.
  FakeDesktop(const std::string& address, Offer offer) : offer_(offer) {
    GError* error = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(SERVICES_XML, &error));
    std::unique_ptr<GError, ErrorFree> owned(error);
    if (!node_) throw std::runtime_error(error->message);
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      // GDBus delivers calls on a registered object to the context that was the thread's default
      // at registration. Pushing it before serve() sends them to loop_ on this thread; otherwise
      // they would wait for the default context, which the tests run only inside iterate_until().
      g_main_context_push_thread_default(context_.get());
      serve(address);
      ready.set_value();
      g_main_loop_run(loop_.get());
      // Closed, not only let go: the names it owns are free for the next one.
      if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
      connection_.reset();
      g_main_context_pop_thread_default(context_.get());
    });
    started.wait();
    // The thread must be joined before throwing: a constructor that throws gets no destructor
    // call, and destroying a std::thread that is still joinable ends the process.
    if (!connection_) {
      stop();
      throw std::runtime_error("the fake desktop could not join the bus");
    }
  }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
  ~FakeDesktop() { stop(); }

  // Gives a copy made under the lock, since the service thread may append meanwhile. A test that
  // wants later calls has to ask again.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The user clicks notification `id` (or it closes): the service's signal.
  void emit(const char* signal, GVariant* params) {
    // A null destination broadcasts the signal to whoever subscribed. The emit call takes over a
    // floating `params`, so callers pass g_variant_new() directly. The flush puts the signal on
    // the wire before this returns, on the test's own thread.
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, params, nullptr);
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }

 private:
  // A failed connection is not reported from here: connection_ stays null, and the constructor
  // checks that after its wait.
  void serve(const std::string& address) {
    GError* error = nullptr;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    std::unique_ptr<GError, ErrorFree> owned(error);
    if (!connection_) return;
    // The lambda captures nothing, so it converts to the C callback type; the object comes back
    // through the user data given at registration. The two null entries are the property handlers,
    // as the interfaces declare no properties.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeDesktop*>(self)->answer(interface, method, params, invocation);
        },
        nullptr, nullptr, {}};
    // Registers the object before asking for the name, so a client that sees the name appear can
    // already call the object behind it.
    auto offer = [&](const char* name, const char* path, const char* interface) {
      g_dbus_connection_register_object(connection_.get(), path,
                                        g_dbus_node_info_lookup_interface(node_.get(), interface), &vtable, this,
                                        nullptr, nullptr);
      GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name, 4u /* do not queue */),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    nullptr));
    };
    if (offer_.notifications) {
      offer("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
    }
    if (offer_.portal) {
      offer("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit");
      // The portal needs a second object but no second name: Inhibit lives at the desktop path,
      // and the handle it returns is a Request at its own path on the same connection.
      g_dbus_connection_register_object(
          connection_.get(), REQUEST_PATH,
          g_dbus_node_info_lookup_interface(node_.get(), "org.freedesktop.portal.Request"), &vtable, this, nullptr,
          nullptr);
    }
    if (offer_.screen_saver) {
      offer("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
    }
  }

  void answer(const std::string& interface, const std::string& method, GVariant* params,
              GDBusMethodInvocation* invocation) {
    // Keeps what follows the last dot: "org.freedesktop.portal.Inhibit" becomes "Inhibit", so the
    // portal's call is recorded as "Inhibit.Inhibit(...)" and the screen saver's as
    // "ScreenSaver.Inhibit(...)".
    std::string short_interface = interface.substr(interface.rfind('.') + 1);
    // Printed without type annotations, a number appears as plain 7, and a tuple of one value
    // keeps its comma: "(7,)". The expected strings in the tests depend on this form.
    gchar* text = g_variant_print(params, FALSE);
    {
      // The call is recorded before its reply is sent, so a caller that has its answer finds the
      // entry in calls() without waiting.
      std::lock_guard lock(mutex_);
      calls_.push_back(short_interface + "." + method + text);
    }
    g_free(text);
    // Close and UnInhibit keep the null reply, which GDBus sends as an empty result. Notify gives
    // 41 and then 42, the ids the tests click; the screen saver's cookie is fixed at 7, which
    // UnInhibit must hand back.
    GVariant* reply = nullptr;
    if (method == "Notify") reply = g_variant_new("(u)", next_id_++);
    if (short_interface == "Inhibit" && method == "Inhibit") reply = g_variant_new("(o)", REQUEST_PATH);
    if (short_interface == "ScreenSaver" && method == "Inhibit") reply = g_variant_new("(u)", 7u);
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  void stop() {
    // Makes a second call harmless: the constructor's failure path and the destructor can both
    // come here.
    if (!thread_.joinable()) return;
    // The quit is queued on the service's own context and so runs inside the loop. Called straight
    // from this thread before g_main_loop_run() had begun, it would be lost and the join below
    // would not return.
    g_main_context_invoke(
        context_.get(),
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }

  using GVariantPtr = gdbus::VariantPtr;

  Offer offer_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_;
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  ConnectionPtr connection_;  // used on the service's thread after its start
  std::thread thread_;
  // Guards calls_, which the service thread appends to and the test thread reads.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  guint32 next_id_ = 41;  // of the next notification shown; on the service's thread
};

// Runs the default main context (where the notifier's click signals arrive)
// until `done` holds or `limit` passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the first iteration, so one that already holds returns at once
  // without dispatching anything.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Dispatches what is pending without blocking, then sleeps briefly. The time limit is looked
    // at between these rounds.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DesktopSession : public ::testing::Test {
 protected:
  // A fresh bus for each test. As a fixture member it outlives the fake desktop and the bindings,
  // which are locals of the test body.
  PrivateBus bus;
};

TEST_F(DesktopSession, NotificationIsShownAndItsClickRunsOnlyForItsOwnId) {
  FakeDesktop desktop(bus.address(), {.notifications = true});
  auto notifier = dbus_notifier(bus.address());
  int clicks = 0;
  notifier->notify("Bağlantı hazır", "rapor.pdf gönderildi.", [&] { ++clicks; });

  // Read straight after notify() with no waiting, so the test also requires that the service has
  // been called by the time notify() returns.
  auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Only the beginning is compared: name, replaced id, icon, title, body and the action pair
  // 'default' with its label. The hints that follow may come in another order, so one of them is
  // searched for separately.
  EXPECT_TRUE(calls[0].starts_with("Notifications.Notify('Norvane', 0, '', 'Bağlantı hazır', 'rapor.pdf gönderildi.', "
                                   "['default', 'Aç'], {"))
      << calls[0];
  EXPECT_NE(calls[0].find("'desktop-entry': <'norvane'>"), std::string::npos) << calls[0];

  // Another program's notification clicked: not ours. Signals of one sender
  // arrive in the order sent, so once our own click has run, the other one
  // was handled before it.
  desktop.emit("ActionInvoked", g_variant_new("(us)", 40u, "default"));
  desktop.emit("ActionInvoked", g_variant_new("(us)", 41u, "default"));
  ASSERT_TRUE(iterate_until([&] { return clicks > 0; }));
  EXPECT_EQ(clicks, 1);

  // Once closed, a late click of the same id does nothing: the click of the
  // next notification, sent after it, runs, and the first one's does not.
  desktop.emit("NotificationClosed", g_variant_new("(uu)", 41u, 2u));
  desktop.emit("ActionInvoked", g_variant_new("(us)", 41u, "default"));
  int next_clicks = 0;
  // The second notification gets id 42 from the fake service, which keeps its click distinct from
  // the late click on 41 sent just before.
  notifier->notify("Gönderim durdu", "rapor.pdf gönderilemedi.", [&] { ++next_clicks; });
  ASSERT_EQ(desktop.calls().size(), 2u);
  desktop.emit("ActionInvoked", g_variant_new("(us)", 42u, "default"));
  ASSERT_TRUE(iterate_until([&] { return next_clicks > 0; }));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(next_clicks, 1);
}

TEST_F(DesktopSession, SleepIsHeldThroughTheServiceThereIsAndReleasedWithTheHold) {
  // `taken` lists the calls expected while the hold lives and `released` those that its end adds.
  // An empty `taken` also stands for no hold at all.
  struct Case {
    const char* what;
    FakeDesktop::Offer offer;
    std::vector<std::string> taken;
    std::vector<std::string> released;
  };
  const std::string request = REQUEST_PATH;
  // The first case offers both services, and the exact comparison of the call list shows that the
  // portal alone is used. The last offers only notifications, so the desktop is on the bus but has
  // nothing that can hold sleep.
  const std::vector<Case> cases = {
      {"portal",
       {.portal = true, .screen_saver = true},
       {"Inhibit.Inhibit('', 12, {'reason': <'Norvane dosya gönderiyor'>})"},
       {"Request.Close()"}},
      {"screen saver only",
       {.screen_saver = true},
       {"ScreenSaver.Inhibit('Norvane', 'Norvane dosya gönderiyor')"},
       {"ScreenSaver.UnInhibit(7,)"}},
      {"neither", {.notifications = true}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new desktop per case on the same bus. The previous one closed its connection before its
    // thread was joined, so in the second case the portal's name is gone and cannot be picked.
    FakeDesktop desktop(bus.address(), c.offer);
    auto inhibitor = dbus_sleep_inhibitor(bus.address());
    auto hold = inhibitor->keep_awake("Norvane dosya gönderiyor");
    EXPECT_EQ(hold != nullptr, !c.taken.empty());
    EXPECT_EQ(desktop.calls(), c.taken);
    // In the last case the hold is already null and this does nothing; the comparison below then
    // expects the list to be still empty.
    hold.reset();
    auto all = c.taken;
    all.insert(all.end(), c.released.begin(), c.released.end());
    EXPECT_EQ(desktop.calls(), all);
  }
}

TEST(DesktopSessionWithoutBus, NothingIsShownOrHeldAndNothingFails) {
  test::TempDir dir;
  // The folder is fresh and nothing listens in it, so connecting to this address fails. Notifying
  // must then pass quietly, and asking for a hold must give null.
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  EXPECT_NO_THROW(dbus_notifier(nowhere)->notify("Gönderim durdu", "Ağ yok.", [] {}));
  EXPECT_EQ(dbus_sleep_inhibitor(nowhere)->keep_awake("Norvane dosya gönderiyor"), nullptr);
}

// The window run's watch on the real bindings: a send keeps the machine
// awake until it ends, and its end is told while the window is behind others.
TEST_F(DesktopSession, ASendHoldsSleepAndItsEndIsNotifiedWhenTheWindowIsBehind) {
  FakeDesktop desktop(bus.address(), {.notifications = true, .portal = true});
  auto window = std::make_shared<test::FakeWindow>();
  // The window counts as being behind others, the condition under which the end of a send is
  // notified.
  window->active = false;
  auto watch = desktop_send_watch(window, dbus_notifier(bus.address()), dbus_sleep_inhibitor(bus.address()));

  // The watch is driven by hand with the events a send would give; nothing is really sent.
  SendEvent started;
  started.kind = SendEvent::Kind::started;
  watch(started);
  auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("Inhibit.Inhibit(")) << calls[0];

  SendEvent finished;
  finished.kind = SendEvent::Kind::finished;
  finished.outcome = SendEvent::Outcome::recipients;
  finished.title = "rapor.pdf";
  finished.sent_to = 3;
  watch(finished);
  calls = desktop.calls();
  // Three calls in all: the hold from the first event, then its release and the notice from the
  // second. Checking them by index also fixes their order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "Request.Close()") << "released before the notice";
  EXPECT_TRUE(calls[2].starts_with(
      "Notifications.Notify('Norvane', 0, '', 'Gönderim tamamlandı', 'rapor.pdf 3 alıcıya gönderildi.'"))
      << calls[2];

  // The click brings the window forward.
  desktop.emit("ActionInvoked", g_variant_new("(us)", 41u, "default"));
  // The signal reaches the notifier through the default main context, so the loop has to run
  // before the window can be asked to restore. Other calls on the window are allowed.
  ASSERT_TRUE(iterate_until([&] {
    auto done = window->calls();
    return std::find(done.begin(), done.end(), "restore") != done.end();
  }));
}

}  // namespace
}  // namespace norv
