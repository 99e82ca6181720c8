// Self-update end to end against the development service: a manifest signed
// with a key made for this test, its signature and an installer served from
// the service's releases folder, checked and downloaded by the Controller
// over the real HTTP client; and a mandatory release that waits for a send.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "service/crypto.hpp"
#include "devservice.hpp"
#include "fake_window.hpp"
#include "base/log.hpp"
#include "signing.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The pair is made on the first call and kept for the life of the process. publish() signs with
// its private half and the fetch hook in make() checks with its public half, so both must come
// from this one function.
const release::KeyPair& keys() {
  static const release::KeyPair pair = release::generate_key_pair();
  return pair;
}

// The service, its releases folder and a Controller whose check uses the
// test key; its install only records what it was handed.
class UpdateFixture : public ::testing::Test {
 protected:
  // svc is built from releases, which works because releases is declared first and members are
  // constructed in declaration order.
  UpdateFixture() : svc(service_options(releases)) {}

  // Static because it runs in the constructor's initializer list, before the fixture is complete.
  // It reads nothing but the folder it is given.
  static test::DevServiceOptions service_options(const test::TempDir& folder) {
    test::DevServiceOptions o;
    o.releases = folder.path();
    return o;
  }

  std::string manifest_url() const { return svc.url() + "/desktop-apps/latest.json"; }

  // Digest and size are computed from the same installer bytes that publish() writes, so a plain
  // manifest() passes and each bad case has to break something on purpose. The default 1.0.8 is
  // newer than the 1.0.7 this program reports in its user agent.
  Json manifest(const std::string& version = "1.0.8", const std::string& minimum = "") {
    Json m{{"version", version},
           {"notes", "Yeni sürüm notları"},
           {"windows", {{"url", svc.url() + "/desktop-apps/Norvane-Setup.exe"},
                        {"sha256", crypto::sha256_hex(installer)},
                        {"size", installer.size()}}}};
    // Left out when empty, which gives an optional release. A minimum equal to the version, as in
    // manifest("1.0.8", "1.0.8"), makes it mandatory for a program at 1.0.7.
    if (!minimum.empty()) m["minimumVersion"] = minimum;
    return m;
  }

  // Writes the manifest as served, and its signature (over `signed_body`
  // when given, else over the manifest itself).
  void publish(const std::string& body, std::optional<std::string> signature = std::nullopt) {
    // Installer, manifest and signature are rewritten together, so a case that deleted or altered
    // one of them leaves nothing over for the next.
    releases.write("Norvane-Setup.exe", installer);
    releases.write("latest.json", body);
    // The line end is added only to the signature made here. One passed in is written byte for
    // byte, so callers append their own "\n" and can test odd forms.
    releases.write("latest.json.sig", signature ? *signature : release::sign(keys().private_pem, body) + "\n");
  }

  // Builds a Controller on offline options and swaps its three update hooks: fetch checks against
  // the test key, download uses a short timeout, install only records. The hooks and the attached
  // callback capture the fixture, so the Controller must not be used after it.
  std::shared_ptr<Controller> make(const fs::path& home, const std::string& address,
                                   const std::function<void(ControllerOptions&)>& adjust = {}) {
    auto o = test::offline_controller_options(home);
    // A release is followed through to its installer, as on Windows: a Linux
    // build only points to the download page.
    o.settings.system = System::windows;
    o.manifest_url = address;
    o.updates.fetch = [](net::Session& client, const std::string& url, const std::string& platform) {
      return fetch_release(client, url, platform, keys().public_key);
    };
    o.updates.download = [](net::Session& client, const Release& r, const fs::path& folder,
                            const DownloadProgress& progress) {
      DownloadOptions options;
      options.read_timeout = 1.0;  // the slow body stops longer than this
      return download(client, r, folder, progress, nullptr, options);
    };
    o.updates.install = [this](const fs::path& file, const std::function<void()>& exit_hook) {
      {
        // The lock is held only for the push_back and dropped before exit_hook runs. The attached
        // callback takes the same non-recursive mutex, so a state push made from inside the hook
        // would otherwise deadlock.
        std::lock_guard lock(mutex);
        installed.push_back(file);
      }
      exit_hook();
    };
    // Runs last, so a test can read the hooks set above and wrap them instead of replacing them.
    if (adjust) adjust(o);
    auto c = std::make_shared<Controller>(std::move(o));
    c->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      // The arrival time is stored with each state, so a test can later compare when the screen
      // changed with when a download began.
      pushes.emplace_back(SteadyClock::now(), s);
    });
    return c;
  }

  // Returns a copy taken under the lock, so callers can poll and index it while the hook may still
  // be adding entries.
  std::vector<fs::path> installed_files() {
    std::lock_guard lock(mutex);
    return installed;
  }

  // Declared before svc so that the folder exists when the service starts and is removed only
  // after the service is gone.
  test::TempDir releases;
  test::DevService svc;
  // Byte i is (i * 131 + 7) % 251, giving 7, 138, 18 and so on. Neighbouring bytes differ and the
  // pattern repeats only after 251 bytes, so shifted or changed content does not go unnoticed.
  const std::string installer = [] {
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
  }();
  // Guards installed and pushes, which the Controller's hooks fill while the test body reads them.
  std::mutex mutex;
  std::vector<fs::path> installed;
  std::vector<std::pair<SteadyClock::time_point, Json>> pushes;
};

class UpdateEndToEnd : public UpdateFixture {};

// A manifest padded with blanks before its closing brace to exactly `size` bytes.
std::string padded(const Json& manifest, std::size_t size) {
  // The blanks go in before the last byte, the closing brace, so the text stays valid JSON: a
  // 300-byte dump padded to 65536 gets 65236 blanks at offset 299. `size` must not be below the
  // dump's length, since the unsigned subtraction would wrap.
  std::string body = manifest.dump();
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

// Each row publishes its files, checks for an update and, if one is offered, presses the button.
// The result is then reduced to one string, so success, a banner error and a logged refusal are
// compared in the same way.
TEST_F(UpdateEndToEnd, BadManifestsAndDownloadsAreRefusedWithTheirMessageAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;  // publishes and adds faults
    std::string address;            // empty: the service's manifest
    std::string outcome;            // "installed", "no offer", or the text the banner or the log shows
  };
  // Indented output, so the text contains blanks that can be altered without changing what the
  // JSON means.
  const std::string body = manifest().dump(2);
  auto tampered = [&](char from, char to) {
    std::string b = body;
    // Changes the first match only. '8' to '9' turns 1.0.8 into 1.0.9, while ' ' to '\t' touches
    // just the indentation, which shows that the signature covers the bytes and not the parsed
    // values. The character must occur in the body.
    b[b.find(from)] = to;
    return b;
  };
  // Signature of the unaltered body, without a line end. The tampered rows pair it with changed
  // text, and the signature rows reshape it.
  const std::string sig = release::sign(keys().private_pem, body);
  const std::vector<Case> cases = {
      {"a good release", [&] { publish(body); }, "", "installed"},
      {"one byte over the size",
       [&] {
         publish(body);
         svc.add_fault({{"method", "GET"}, {"path", "Norvane-Setup"}, {"action", "long_body"}});
       },
       "", "banner: Kurulum dosyası beklenenden büyük"},
      {"one byte short",
       [&] {
         publish(body);
         svc.add_fault({{"method", "GET"}, {"path", "Norvane-Setup"}, {"action", "short_body"}});
       },
       "", "banner: İndirilen kurulum doğrulanamadı (özet eşleşmedi)"},
      {"a wrong digest",
       [&] {
         publish(body);
         svc.add_fault({{"method", "GET"}, {"path", "Norvane-Setup"}, {"action", "flip_byte"}});
       },
       "", "banner: İndirilen kurulum doğrulanamadı (özet eşleşmedi)"},
      {"an installer that stops coming",
       [&] {
         publish(body);
         // A pause of 3000 ms against the 1.0 s read timeout set in make(), so the download gives
         // up with a timeout instead of finishing late.
         svc.add_fault({{"method", "GET"}, {"path", "Norvane-Setup"}, {"action", "slow_body"}, {"delayMs", 3000}});
       },
       "", "banner: Kurulum indirilemedi: timeout"},
      {"an installer that is not there",
       [&] {
         publish(body);
         svc.add_fault({{"method", "GET"}, {"path", "Norvane-Setup"}, {"action", "status"}, {"status", 404}});
       },
       "", "banner: Kurulum indirilemedi (HTTP 404)"},
      {"a tampered manifest", [&] { publish(tampered('8', '9'), sig + "\n"); }, "",
       "log: Sürüm dosyasının imzası geçersiz"},
      {"a changed blank", [&] { publish(tampered(' ', '\t'), sig + "\n"); }, "",
       "log: Sürüm dosyasının imzası geçersiz"},
      {"a line break inside the signature", [&] { publish(body, sig.substr(0, 44) + "\n" + sig.substr(44) + "\n"); },
       "", "log: Sürüm dosyasının imzası geçersiz"},
      {"a byte-order mark before the signature", [&] { publish(body, "\xEF\xBB\xBF" + sig + "\n"); }, "",
       "log: Sürüm dosyasının imzası geçersiz"},
      {"no signature", [&] { publish(body); fs::remove(releases.path() / "latest.json.sig"); }, "",
       "log: Sürüm dosyası alınamadı (HTTP 200/404)"},
      {"a manifest of 65536 bytes", [&] { publish(padded(manifest(), 65536)); }, "", "installed"},
      {"a manifest of 65537 bytes", [&] { publish(padded(manifest(), 65537)); }, "", "log: Sürüm dosyası çok büyük"},
      {"an installer over http to another host",
       [&] {
         Json m = manifest();
         // publish() signs the edited manifest afresh, so the signature holds and the refusal can
         // come only from the address.
         m["windows"]["url"] = "http://downloads.example.com/Norvane-Setup.exe";
         publish(m.dump());
       },
       "", "log: Kurulum adresi https olmalı"},
      {"a manifest over http to another host", [&] { publish(body); }, "http://example.com/desktop-apps/latest.json",
       "log: Sürüm dosyası adresi https olmalı"},
      {"a version not newer", [&] { publish(manifest("1.0.7").dump()); }, "", "no offer"},
      {"a release for another system",
       [&] {
         Json m = manifest();
         // The windows entry is moved to macos, while make() sets the Controller's system to
         // windows. The manifest is valid and correctly signed but has nothing for this system.
         m["macos"] = m["windows"];
         m.erase("windows");
         publish(m.dump());
       },
       "", "no offer"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clear_faults();
    {
      std::lock_guard lock(mutex);
      // The fixture is shared by the rows, so an installer recorded by an earlier one would make
      // this row look installed.
      installed.clear();
    }
    c.prepare();
    test::TempDir row_home;
    const fs::path home = row_home.path();
    // A log in the row's own home, so a refusal logged by an earlier row cannot be found in this
    // one.
    ASSERT_TRUE(log::setup(home / "log"));
    auto controller = make(home, c.address.empty() ? manifest_url() : c.address);
    // The snapshot is read straight after this call, so the test relies on the check being
    // finished when it returns.
    controller->check_update();
    Json banner = controller->snapshot()["update"];
    if (banner.is_object() && banner["phase"] == "available") {
      controller->update_now();
      // Either ending stops the wait, so a refused download is seen at once and does not run into
      // the time limit.
      ASSERT_TRUE(test::wait_for([&] {
        auto phase = controller->snapshot()["update"]["phase"];
        return !installed_files().empty() || phase == "error";
      }));
      banner = controller->snapshot()["update"];
    }
    // Must come before the file is read, or the line that explains a refusal may still be
    // buffered.
    log::flush();
    const std::string log_text = test::read_file(home / "log/desktop.log");

    std::string outcome;
    if (!installed_files().empty()) {
      outcome = "installed";
      EXPECT_EQ(test::read_file(installed_files()[0]), installer);
    } else if (banner.is_object()) {
      outcome = "banner: " + banner["error"].get<std::string>();
    } else {
      auto at = log_text.find("Güncelleme denetimi: ");
      // 22 is the prefix's length in bytes, not characters: "ü" takes two bytes in UTF-8. The
      // message runs from there to the end of its line.
      outcome = at == std::string::npos ? "no offer"
                                         : "log: " + log_text.substr(at + 22, log_text.find('\n', at) - at - 22);
    }
    EXPECT_EQ(outcome, c.outcome) << log_text;

    // Nothing but a verified installer is left in the updates folder.
    std::vector<std::string> left;
    std::error_code ec;
    // The error_code forms are used because the folder may not exist when nothing was downloaded.
    // The loop then does not run and the list stays empty, as the refused rows expect.
    for (fs::directory_iterator it(home / "AppData/Roaming/Norvane/updates", ec), end; !ec && it != end; it.increment(ec)) {
      left.push_back(it->path().filename().string());
    }
    EXPECT_EQ(left, outcome == "installed" ? std::vector<std::string>{"1.0.8-Norvane-Setup.exe"}
                                            : std::vector<std::string>{});
  }
  // Every request went out with the program's user agent and no bearer token.
  for (const auto& r : svc.requests()) {
    // rfind with position 0 can match only at the start, so this skips requests outside the
    // releases folder.
    if (r["path"].get<std::string>().rfind("/desktop-apps/", 0) != 0) continue;
    EXPECT_FALSE(r["authorization"].get<bool>());
    EXPECT_EQ(r["userAgent"].get<std::string>().rfind("Norvane-Desktop/1.0.7 (", 0), 0u);
  }
}

// A mandatory release found while a send runs waits for it: its download
// starts the one-shot 0.1 s after the run has ended, never during the run.
class UpdateSendConcurrency : public UpdateFixture {};

// Both rows follow the same steps: hold the send, find the release, release the send, then compare
// the time the outcome was shown with the time the download began. A failed send must free the
// update just as a finished one does.
TEST_F(UpdateSendConcurrency, AMandatoryReleaseInstallsAfterTheRunningSendNotBefore) {
  struct Case {
    std::string name;
    std::vector<Json> faults;  // what makes the send fail
    std::string screen_error;
  };
  const std::vector<Case> cases = {
      {"the send ends", {}, ""},
      {"the send fails",
       {{{"method", "POST"}, {"path", "/publish$"}, {"action", "status"}, {"status", 500}, {"count", -1}}},
       "Sunucu hatası (deneme)."},
  };
  publish(manifest("1.0.8", "1.0.8").dump());
  const std::string token = svc.issue_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clear_faults();
    for (const auto& fault : c.faults) svc.add_fault(fault);
    {
      std::lock_guard lock(mutex);
      installed.clear();
      pushes.clear();
    }
    test::TempDir home;
    std::atomic<bool> downloaded_during_send{false};
    // Holds the clock's raw tick count, as the hook may run on another thread. It is turned back
    // into a time_point below.
    std::atomic<SteadyClock::rep> download_started{0};
    // Declared before it is assigned because the download hook captures it by reference. The hook
    // runs only after make() has returned, when the pointer is set.
    std::shared_ptr<Controller> controller;
    controller = make(home.path(), manifest_url(), [&](ControllerOptions& o) {
      o.server_url = svc.url();
      // The token offered by the Controller is ignored in favour of the one issued by the service,
      // so the send is signed in without a login.
      o.client_factory = [token](const std::string& url, std::optional<std::string>, std::function<void()> on_unauth) {
        return std::make_shared<ApiClient>(url, token, std::move(on_unauth));
      };
      o.after_upload_delay = 0.1;
      // Returns at once and reports only whether the send was cancelled, so pauses in the uploader
      // cost the test no time.
      o.uploader.sleeper = [](double, const Event& cancel) { return cancel.is_set(); };
      o.uploader.jitter = [] { return 1.0; };
      // The hook from make() is copied into the new one by value, since this local is gone once
      // the adjust function returns.
      auto real = o.updates.download;
      o.updates.download = [&, real](net::Session& s, const Release& r, const fs::path& f, const DownloadProgress& p) {
        download_started = SteadyClock::now().time_since_epoch().count();
        if (controller->is_uploading()) downloaded_during_send = true;
        return real(s, r, f, p);
      };
    });
    controller->add_paths({home.write("rapor.bin", std::string(100000, 'r')).string()});
    controller->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
    // The send's first part is held until the update was found and its button pressed.
    test::HeldRequests part(svc, {{"method", "PUT"}, {"path", "^/storage/"}});
    controller->start();
    ASSERT_TRUE(controller->is_uploading());
    // Makes sure the part has reached the service and is held there, so the update check below
    // really falls within the send.
    ASSERT_TRUE(part.wait_fired());

    controller->check_update();
    EXPECT_EQ(controller->snapshot()["update"]["phase"], "waiting");
    EXPECT_EQ(controller->snapshot()["update"]["mandatory"], true);
    controller->update_now();  // the button during the send: nothing happens
    part.release();

    ASSERT_TRUE(test::wait_for([&] { return !installed_files().empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(downloaded_during_send);
    // When the run's outcome reached the screen, and when the download began.
    SteadyClock::time_point ended{};
    {
      std::lock_guard lock(mutex);
      for (const auto& [at, s] : pushes) {
        // The first push showing an outcome counts: "done" for success, or an error text while
        // still on "uploading" for failure. Later pushes must not move the time, hence the break.
        if (s["screen"] == "done" || (s["screen"] == "uploading" && s["error"].is_string())) {
          ended = at;
          if (!c.screen_error.empty()) {
            EXPECT_EQ(s["error"], c.screen_error);
          }
          break;
        }
      }
    }
    // A default time_point marks that no such push was found. Without this check the time
    // comparison below would pass trivially.
    ASSERT_NE(ended, SteadyClock::time_point{}) << "the send's outcome never reached the screen";
    auto began = SteadyClock::time_point(SteadyClock::duration(download_started.load()));
    // The delay is set to 0.1 s, and 5 ms are allowed for the gap between the run's end and the
    // stamp on its push.
    EXPECT_GE(std::chrono::duration<double>(began - ended).count(), 0.095);
    EXPECT_EQ(controller->snapshot()["update"]["phase"], "installing");
  }
}

// A send that runs when the download is through (it began after the banner
// was put away mid-download) keeps the program: the installer waits in
// "waiting" and is handed over once the send has ended.
TEST_F(UpdateSendConcurrency, AnInstallerDownloadedDuringASendIsHandedOverAfterIt) {
  // No minimum version, so the release is optional and the download starts from the button, before
  // the send.
  publish(manifest("1.0.8").dump());
  // Slows each stored part by 300 ms, so that the send is still running when the small installer
  // has come down.
  svc.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay"}, {"delayMs", 300}});
  const std::string token = svc.issue_token();
  test::TempDir home;
  // download_begun tells the test that the download hook was entered, and go_on lets it proceed.
  // Both waits are limited to 30 s, so a broken order fails instead of hanging.
  Event download_begun, go_on;
  std::atomic<bool> installed_during_send{false};
  std::shared_ptr<Controller> controller;
  controller = make(home.path(), manifest_url(), [&](ControllerOptions& o) {
    o.server_url = svc.url();
    o.client_factory = [token](const std::string& url, std::optional<std::string>, std::function<void()> on_unauth) {
      return std::make_shared<ApiClient>(url, token, std::move(on_unauth));
    };
    o.uploader.sleeper = [](double, const Event& cancel) { return cancel.is_set(); };
    o.uploader.jitter = [] { return 1.0; };
    auto download = o.updates.download;
    o.updates.download = [&, download](net::Session& s, const Release& r, const fs::path& f, const DownloadProgress& p) {
      download_begun.set();
      EXPECT_TRUE(go_on.wait_for(std::chrono::seconds(30)));
      return download(s, r, f, p);
    };
    auto install = o.updates.install;
    o.updates.install = [&, install](const fs::path& file, const std::function<void()>& exit_hook) {
      // Checked at the moment of the hand-over, before the recording hook runs, because the send
      // may have ended by the time the test looks.
      if (controller->is_uploading()) installed_during_send = true;
      install(file, exit_hook);
    };
  });
  controller->add_paths({home.write("rapor.bin", std::string(100000, 'r')).string()});
  controller->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
  controller->check_update();
  controller->update_now();
  ASSERT_TRUE(download_begun.wait_for(std::chrono::seconds(30)));
  // The order matters: the banner is put away while the download is held, the send starts, and
  // only then may the download go on. It therefore completes with a send under way.
  controller->dismiss_update();
  controller->start();
  ASSERT_TRUE(controller->is_uploading());
  go_on.set();
  ASSERT_TRUE(test::wait_for([&] { return !installed_files().empty(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(installed_during_send);
  // Shows that the send ran to its end and was not cut short by the installer.
  EXPECT_EQ(controller->snapshot()["screen"], "done");
  bool waited = false;
  {
    std::lock_guard lock(mutex);
    for (const auto& [at, s] : pushes) {
      // "waiting" may be over before the test could poll for it, so the recorded pushes are
      // searched. A state with no update, or a null one, is passed over by the is_object test.
      const Json update = s.value("update", Json());
      waited = waited || (update.is_object() && update.value("phase", "") == "waiting");
    }
  }
  EXPECT_TRUE(waited) << "the banner never said the update waits for the send";
  EXPECT_EQ(controller->snapshot()["update"]["phase"], "installing");
}

}  // namespace
}  // namespace norv
