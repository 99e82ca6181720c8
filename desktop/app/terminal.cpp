// The terminal commands' common ground and the commands that send nothing:
// history, login, logout, token. The send is in terminal_send.cpp.

#include "app/terminal.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "light/utf8_path.hpp"
#include "platform/digest.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "service/login.hpp"
#include "service/secret_store.hpp"
#include "send/uploader.hpp"

namespace norv {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGIN_HINT = "Giriş yapmak için: norvane login";
constexpr const char* NO_KEYRING =
    "Bu makinede oturumu saklayacak bir anahtarlık yok (Gizli Anahtar Hizmeti yanıt vermiyor); oturum düz "
    "metin olarak hiçbir yere yazılmaz. Betiklerde ve CI'da oturum anahtarını NORV_TOKEN ortam değişkeniyle "
    "verin: anahtarlığı olan bir makinede `norvane token` ile alınır.";

// The session that NORV_TOKEN gives: this run's only, never stored, and
// nothing to clear when the service ends it.
class EnvironmentToken final : public TokenStore {
 public:
  explicit EnvironmentToken(std::string token) : token_(std::move(token)) {}
  std::optional<std::string> load_token() override { return token_; }
  void save_token(const std::string&) override { throw NoProtectedStorage("the session comes from NORV_TOKEN"); }
  // load_token keeps giving the same value after a clear.
  void clear_token() override {}
  bool persistent() override { return false; }

 private:
  std::string token_;
};

// Null, numbers and other non-text values all become the empty text, so callers test for emptiness
// only.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

void Terminal::Watch::wake() {
  {
    // The count changes under the lock, so a waiter that has just found nothing new cannot fall
    // asleep past this change.
    std::lock_guard lock(mutex);
    ++changes;
  }
  cv.notify_all();
}

fs::path send_journal_folder(const fs::path& data_dir, const std::string& server, const std::vector<std::string>& files,
                             const std::optional<int>& days, const std::vector<std::string>& recipients,
                             const std::optional<std::string>& workspace) {
  // Whatever goes in here decides which runs share a journal. The order of `files` and
  // `recipients` counts: "a b" and "b a" get different folders. Absent days are written as null,
  // so leaving the lifetime out differs from naming the default one.
  const Json command{{"server", server},
                     {"files", files},
                     {"days", days ? Json(*days) : Json(nullptr)},
                     {"to", recipients},
                     {"workspace", workspace ? Json(*workspace) : Json(nullptr)}};
  return data_dir / TERMINAL_JOURNALS / crypto::sha256_hex(command.dump()).substr(0, 32);
}

Terminal::Terminal(TerminalOptions options) : options_(std::move(options)), watch_(std::make_shared<Watch>()) {
  // One missing writer replaces the whole io, its terminal flags included, not just that writer.
  if (!options_.io.out || !options_.io.err) options_.io = process_io();
  // Progress starts switched off; run() decides it once the arguments are known.
  output_ = std::make_shared<TerminalOutput>(options_.io, false, options_.clock, options_.progress_interval);
  if (!options_.exit_now) {
    options_.exit_now = [](int status) {
      log::flush();
      platform::end_process_now(status);
    };
  }
}

int Terminal::run(const TerminalArgs& args) {
  output_->set_progress(options_.io.err_is_terminal && !args.quiet);
  try {
    const std::string server = settings::server_url(options_.settings);
    // Set before any command runs: session_tokens, not_signed_in, login, logout and token all rely
    // on it. A store given in the options wins over the system's.
    stored_ = options_.tokens ? options_.tokens : system_token_store(settings::data_dir(options_.settings), server);
    if (args.word == "send") return send(args);
    if (args.word == "history") return history(args);
    if (args.word == "login") return login();
    if (args.word == "logout") return logout();
    if (args.word == "token") return token(args);
  } catch (const settings::InvalidServerUrl& e) {
    output_->message(e.what());
    return exit_status::FAILED;
  } catch (const fs::filesystem_error& e) {
    output_->message("Veri klasörü kullanılamıyor: " + utf8_of(e.path1()) + " (" + e.code().message() + ")");
    return exit_status::FAILED;
  }
  output_->message("Bilinmeyen komut: " + args.word);
  return exit_status::USAGE;
}

// The decision is taken under the lock and acted on outside it. During a send the first interrupt
// makes count 1 and only wakes the waiters and prints the notice; the second makes it 2 and ends
// the process. With no send begun, the first one already ends it.
void Terminal::interrupt() {
  int count;
  bool sending;
  {
    std::lock_guard lock(watch_->mutex);
    count = ++watch_->interrupts;
    sending = watch_->sending;
    ++watch_->changes;
  }
  watch_->cv.notify_all();
  // The return still matters when `exit_now` is replaced by a function that comes back.
  if (!sending) return end_now(exit_status::INTERRUPTED, "Durduruldu.");
  if (count > 1) {
    // The journal holds every step kept so far: the next run sends again at
    // most the parts that were on the way.
    return end_now(exit_status::INTERRUPTED,
                   "Gönderim hemen durduruldu. Sürdürmek için aynı komutu yeniden çalıştırın.");
  }
  output_->message("Gönderim durduruluyor… (hemen çıkmak için yeniden Ctrl-C)");
}

void Terminal::end_now(int status, const std::string& text) {
  // Stopping the progress line for good comes first, so that a report from a controller thread
  // cannot draw over the last message.
  output_->clear_progress(true);
  output_->message(text);
  options_.exit_now(status);
}

// There is no deadline here: `ready` must also accept the failure states, or the loop goes on
// forever. It runs without the watch's lock, which the controller's threads need in wake().
// make_controller must have been called before.
void Terminal::wait_state(const std::function<bool(const Json&)>& ready) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(watch_->mutex);
      // The count is read before the snapshot. If it is 5 here and a push makes it 6 while `ready`
      // looks at the older state, the wait below finds 6 != 5 and returns at once to look again.
      seen = watch_->changes;
    }
    if (ready(controller_->snapshot())) return;
    std::unique_lock lock(watch_->mutex);
    // Every change of the state ends in a push, which wakes this wait; the
    // time-out only bounds a wake that was missed.
    watch_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return watch_->changes != seen; });
  }
}

// An empty NORV_TOKEN counts as unset. A malformed one ends the command instead of falling back to
// the stored sign-in, which might belong to another account.
std::optional<std::shared_ptr<TokenStore>> Terminal::session_tokens() {
  auto given = options_.settings.getenv ? options_.settings.getenv(TOKEN_VARIABLE) : std::nullopt;
  if (given && !given->empty()) {
    if (!token_form(*given)) {
      // Its value is never shown: it may be a secret with a typo.
      output_->message("NORV_TOKEN bir oturum anahtarı değil: yalnız harf, rakam, _ ve - içerebilir.");
      return std::nullopt;
    }
    // failed() reads this to choose its advice when the session has ended.
    token_from_environment_ = true;
    return std::make_shared<EnvironmentToken>(*given);
  }
  return stored_;
}

std::shared_ptr<Controller> Terminal::make_controller(std::shared_ptr<TokenStore> tokens, bool with_journal,
                                                      const fs::path& journal_folder) {
  ControllerOptions o;
  o.settings = options_.settings;
  o.server_url = settings::server_url(options_.settings);
  o.tokens = std::move(tokens);
  o.manifest_url = "";  // a command never looks for updates
  o.render_interval = options_.progress_interval;
  o.login_timeout = options_.login_timeout;
  o.journal = with_journal;
  o.journal_folder = journal_folder;
  o.remember_workspace = false;  // the window's choice stays the window's
  o.clock = options_.clock;
  // Only the sign-in opens an address here. The address is named too, for a
  // machine whose browser does not open (it holds no secret: the token
  // arrives on this machine's loopback listener only).
  o.open_url = [output = output_, open = system_url_opener()](const std::string& url) {
    output->message("Giriş sayfası tarayıcıda açılıyor. Açılmazsa bu adresi açın:\n  " + url);
    open(url);
  };
  // Runs after the defaults are filled in and before the Controller is built, so it can replace
  // any of them.
  if (options_.configure_controller) options_.configure_controller(o);
  auto controller = std::make_shared<Controller>(std::move(o));
  // The callbacks capture these shared pointers and not `this`, so a late push finds them alive
  // even after the Terminal is gone.
  auto watch = watch_;
  auto output = output_;
  controller->attach([watch, output](const Json& s) {
    // Nothing is drawn while paused or failed, which keeps the progress line from coming back
    // under the message about it.
    if (s.value("screen", "") == "uploading" && s.value("error", Json()).is_null() && s.value("paused", Json(false)) == false) {
      output->progress(s.value("progress", Json()));
    }
    watch->wake();
  });
  controller->attach_send_watch([watch](const SendEvent& event) {
    if (event.kind != SendEvent::Kind::finished) return;
    {
      std::lock_guard lock(watch->mutex);
      // Stored under the same lock as the count, so whoever sees the new count also sees the
      // event.
      watch->finished = event;
      ++watch->changes;
    }
    watch->cv.notify_all();
  });
  // wait_state and failed work on this member, so they may only be called after this point.
  controller_ = controller;
  return controller;
}

int Terminal::not_signed_in() {
  std::string text = "Oturum açık değil. " + std::string(LOGIN_HINT) +
                     " (betiklerde ve CI'da oturum anahtarı NORV_TOKEN ile verilir).";
  // Asks the system's store, not the one in use for this run: the hint to sign in is of little
  // help where a session cannot be kept, so the way round through NORV_TOKEN is added.
  if (!stored_->persistent()) text += "\n" + std::string(NO_KEYRING);
  output_->message(text);
  return exit_status::NOT_SIGNED_IN;
}

// Turns the Controller's failure kind into an exit status, with the text taken from the state's
// "error". Needs a Controller made by make_controller.
int Terminal::failed(const std::string& prefix) {
  const Json s = controller_->snapshot();
  const std::string error = text_of(s.value("error", Json()));
  switch (controller_->failure()) {
    case Failure::signed_out:
      // A hint to sign in would not help with NORV_TOKEN set, because session_tokens prefers it to
      // the stored session.
      output_->message(prefix + error + "\n" +
                       (token_from_environment_ ? "NORV_TOKEN'daki oturum anahtarı artık geçerli değil."
                                                : std::string(LOGIN_HINT)));
      return exit_status::NOT_SIGNED_IN;
    case Failure::network:
      output_->message(prefix + error);
      return exit_status::NETWORK;
    case Failure::service:
      output_->message(prefix + error);
      return exit_status::REFUSED;
    case Failure::file:
      output_->message(prefix + error);
      return exit_status::FILE_UNREADABLE;
    case Failure::unexpected:
    case Failure::none:
      // Both kinds leave the switch for the general answer below, which fills in a text when the
      // state has none.
      break;
  }
  output_->message(prefix + (error.empty() ? std::string(UNEXPECTED) : error));
  return exit_status::FAILED;
}

// --- history ---

int Terminal::history(const TerminalArgs& args) {
  auto tokens = session_tokens();
  if (!tokens) return exit_status::NOT_SIGNED_IN;
  auto controller = make_controller(*tokens, false);
  // Without a token the command ends here, before load_me is tried.
  if (!controller->client()->token()) return not_signed_in();
  auto account = controller->load_me();
  if (!account) return failed();
  controller->load_history(*account);
  const Json entries = controller->snapshot()["history"];
  // Read once, so that all entries measure their remaining time from the same moment.
  const double now = options_.clock.wall();
  if (args.json) {
    // An empty history still gives a result in this form, "[]" with status OK; the message about
    // no sends belongs to the text form only.
    Json list = Json::array();
    for (const auto& e : entries) {
      list.push_back(Json{{"id", e["id"]},
                          {"sentAt", e["sentAt"]},
                          {"workspace", e["workspace"]},
                          {"fileCount", e["count"]},
                          {"bytes", e["bytes"]},
                          {"names", e["names"]},
                          {"link", e["url"]},
                          {"expiresAt", e["expiresAt"]},
                          {"recipients", e["recipients"]}});
    }
    output_->result(list.dump() + "\n");
    return exit_status::OK;
  }
  if (entries.empty()) {
    output_->message("Geçmişte gönderim yok.");
    return exit_status::OK;
  }
  std::string text;
  for (const auto& e : entries) {
    std::string names;
    for (const auto& n : e["names"]) names += (names.empty() ? "" : ", ") + text_of(n);
    const long long count = e.value("count", 0LL);
    // The entry may name fewer files than it counts: a count of 12 with 5 names lists the five and
    // ends in " …".
    if (count > static_cast<long long>(e["names"].size())) names += " …";
    text += local_time_text(parse_iso(text_of(e["sentAt"]))) + "  " + std::to_string(count) + " dosya, " +
            text_of(e["size"]);
    if (!text_of(e["workspace"]).empty()) text += " · " + text_of(e["workspace"]);
    text += "\n  " + names + "\n";
    // An entry with a link shows it, with the time left if an expiry is known; one without a link
    // was sent to recipients and shows them.
    if (e["url"].is_string()) {
      text += "  " + text_of(e["url"]);
      if (e["expiresAt"].is_string()) text += " (" + link_left_text(parse_iso(text_of(e["expiresAt"])), now) + ")";
      text += "\n";
    } else {
      text += "  " + std::to_string(e["recipients"].size()) + " alıcıya gönderildi";
      std::string shown;
      for (const auto& r : e["recipients"]) {
        // Recipients without a text are left out of the list but stay in the number: three
        // entries, one of them null, print 3 and two names.
        if (!text_of(r).empty()) shown += (shown.empty() ? ": " : ", ") + text_of(r);
      }
      text += shown + "\n";
    }
  }
  output_->result(text);
  return exit_status::OK;
}

// --- login, logout, token ---

int Terminal::login() {
  // Checked before the browser opens, since a sign-in that cannot be stored would be lost when the
  // command ends.
  if (!stored_->persistent()) {
    output_->message(NO_KEYRING);
    return exit_status::NOT_SIGNED_IN;
  }
  auto controller = make_controller(stored_, false);
  controller->login();
  // The "signin" screen alone does not end the wait, as it may show before the sign-in has got
  // anywhere; only together with an error does it mean failure.
  wait_state([](const Json& s) {
    const std::string screen = s.value("screen", "");
    return screen == "select" || (screen == "signin" && !s.value("error", Json()).is_null());
  });
  const Json s = controller->snapshot();
  if (s.value("screen", "") != "select") return failed();
  // Reads the store back, because reaching "select" does not prove that the session was saved.
  if (!stored_->load_token()) {
    output_->message("Giriş yapıldı, ancak oturum saklanamadı; bir sonraki komut yeniden giriş ister.");
    return exit_status::FAILED;
  }
  output_->message("Giriş yapıldı: " + text_of(s.value("email", Json())));
  return exit_status::OK;
}

int Terminal::logout() {
  // Works on the stored sign-in even when NORV_TOKEN is set. A second logout finds no token and
  // still returns OK.
  auto controller = make_controller(stored_, false);
  if (!controller->client()->token()) {
    output_->message("Oturum zaten kapalı.");
    return exit_status::OK;
  }
  controller->logout();
  output_->message("Oturum kapatıldı.");
  return exit_status::OK;
}

int Terminal::token(const TerminalArgs& args) {
  // Refused before the store is read, so the token is not even loaded in this case.
  if (options_.io.out_is_terminal && !args.show) {
    output_->message(
        "Oturum anahtarı bir terminale yazılmaz: bir dosyaya ya da bir komuta yönlendirin "
        "(norvane token > anahtar.txt) ya da ekranda görmek için --show ekleyin.");
    return exit_status::USAGE;
  }
  // Reads the stored session directly: NORV_TOKEN is not consulted and no Controller is made.
  auto token = stored_->load_token();
  if (!token) return not_signed_in();
  // Nothing but the token and a line feed goes to stdout, so a redirect captures it without
  // labels.
  output_->result(*token + "\n");
  return exit_status::OK;
}

int terminal_main(const std::string& word, const std::vector<std::string>& args) {
  // Before any thread: every thread made later inherits the blocked signals.
  // It lives as long as the process, with the thread that waits on it.
  auto interrupts = std::make_shared<platform::Interrupts>();
  TerminalOptions options;
  TerminalIo io = process_io();
  options.io = io;
  TerminalArgs parsed;
  try {
    parsed = parse_terminal(word, args);
  } catch (const UsageError& e) {
    io.err(std::string(e.what()) + "\n" + usage_hint(word) + "\n");
    return exit_status::USAGE;
  }
  // Help is answered before the log is opened or a thread started.
  if (parsed.help) {
    io.out(command_help(word, settings::EXPIRY_DAYS));
    return exit_status::OK;
  }
  try {
    log::setup(settings::data_dir(options.settings));
  } catch (const std::exception&) {
    // No data folder: the command says so when it needs one.
  }
  // Shared with the interrupt thread, whose loop never ends, so the Terminal stays alive after
  // run() returns.
  auto terminal = std::make_shared<Terminal>(std::move(options));
  start_thread("norv-interrupts", [terminal, interrupts] {
    for (;;) {
      interrupts->wait();
      terminal->interrupt();
    }
  });
  return terminal->run(parsed);
}

}  // namespace norv
