// The terminal commands of the real program (norvane send, history, token)
// against the development service: what a script sees on its standard
// output, its standard error and in the exit status.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/terminal.hpp"
#include "base/version.hpp"
#include "devservice.hpp"
#include "light/commands.hpp"
#include "platform/digest.hpp"
#include "send/history.hpp"
#include "send/journal.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;
// Part size given to the fixture's service, so sizes in the tests are read as counts of parts: 3 *
// PART + 77 goes out as four parts, the last of 77 bytes, and 6 * PART is 393,216 bytes, shown as
// 384 KB.
constexpr std::int64_t PART = 64 * 1024;
constexpr const char* EMAIL = "ayse@example.com";

// Fills the string from a seeded generator, so the same seed and size give the same bytes on each
// run. Files in one test take different seeds, so that a swapped or mixed file shows up in its
// digest.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The program as a child process: its own environment (nothing of the
// test's), standard output in a file, standard error in a file or on a
// pseudo-terminal that a thread reads.
class Program {
 public:
  // The tests fill this by position, in the order args, env, cwd, terminal, out_terminal. A field
  // inserted in between would silently shift the two flags.
  struct Options {
    std::vector<std::string> args;
    Env env;
    fs::path cwd;
    bool terminal = false;  // standard error on a pseudo-terminal
    // Counts only together with `terminal`: without a pseudo-terminal the constructor sends
    // standard output to the file whatever this says.
    bool out_terminal = false;  // standard output there too
  };

  // Opens the pseudo-terminal if one is asked for, forks, and returns while the child runs. `dir`
  // must outlive this object, because out() and err() read the captured files from it later.
  Program(const Options& o, const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
    int master = -1, slave = -1;
    if (o.terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    pid_ = fork();
    // The child leaves this branch only through execve or _exit. _exit skips the exit handlers and
    // buffered output that it inherited from the test process. Status 126 means that the working
    // directory could not be entered, 127 that the program could not be started.
    if (pid_ == 0) {
      if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
      int in = open("/dev/null", O_RDONLY);
      int out = o.terminal && o.out_terminal ? slave : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = o.terminal ? slave : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o.terminal) {
        // Order matters: only a session leader without a controlling terminal can take one, so
        // setsid() comes before TIOCSCTTY. With it the child sees the slave side as its own
        // terminal.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
      }
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // The environment is built from nothing but PATH and the given pairs, so a token, home or
      // session bus of whoever runs the tests does not reach the program unless a test passes it.
      std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
      for (const auto& [k, v] : o.env) env_text.push_back(k + "=" + v);
      // The pointers are taken only once env_text is complete. A later push_back could move the
      // strings and leave the pointers dangling. The same goes for `args` and argv below, and both
      // arrays must end with a null pointer.
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string bin = NORV_BIN;
      std::vector<std::string> args = o.args;
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (o.terminal) {
      // The parent must give up its copy of the slave side. While it is open, the read on the
      // master never reports the end, and the join in wait() would hang.
      close(slave);
      // Drains the terminal while the child runs, since a child that writes to a full terminal
      // buffer would block. The thread owns `master` and closes it when it ends.
      reader_ = std::thread([this, master] {
        char buf[4096];
        for (;;) {
          ssize_t n = read(master, buf, sizeof buf);
          if (n <= 0) break;  // EIO once the child and its descendants closed the terminal
          // The lock is taken after the blocking read, so err() can be called while the child is
          // silent and does not have to wait for its next output.
          std::lock_guard lock(mutex_);
          terminal_.append(buf, static_cast<std::size_t>(n));
        }
        close(master);
      });
    }
  }
  // For a test that gave up early or a wait() that timed out. The child is killed and reaped
  // before the join, because the reader ends only when the terminal has been closed on the child's
  // side.
  ~Program() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reaches the child alone, not a process group. Call it only before wait() has returned a
  // status: once the child is reaped, its process id can belong to another process.
  void signal(int sig) { kill(pid_, sig); }
  // The exit status (128 + the signal when one ended it), or -1 when it did
  // not end within `seconds`.
  int wait(int seconds = 120) {
    int status = 0;
    // Polls with WNOHANG, which returns 0 while the child runs, so a hung program costs `seconds`
    // and not the whole test run. After a timeout reaped_ stays false, and the destructor still
    // kills the child.
    bool ended = test::wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(seconds));
    if (!ended) return -1;
    reaped_ = true;
    // Joining here makes the terminal text complete before the caller looks at err(). Without it
    // the last output, such as the wipe of the progress line, could still be unread.
    if (reader_.joinable()) reader_.join();
    // A child killed by SIGKILL (9) gives 137, for example, so it cannot be mistaken for a normal
    // exit with status 9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] std::string out() const { return test::read_file(out_); }
  // During a run on a terminal this is the text read so far. After the join, the text that was
  // collected marks the run as a terminal one; otherwise the file is read. With out_terminal it
  // holds standard output too, mixed in the order written.
  [[nodiscard]] std::string err() {
    std::lock_guard lock(mutex_);
    return reader_.joinable() || !terminal_.empty() ? terminal_ : test::read_file(err_);
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string terminal_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// GoogleTest builds a new fixture for each test, so every test has its own service, home, working
// folder and token, and request counts and history start empty. Tests start the program through
// run(), or make a Program themselves when they need a terminal or a signal, then compare its
// output with the service's records and the history file.
class Cli : public ::testing::Test {
 protected:
  // The lambda runs on the spot, because the part size has to be in the options before the service
  // is constructed from them.
  test::DevService svc{[] {
    test::DevServiceOptions o;
    o.part_size = PART;
    return o;
  }()};
  test::TempDir home;
  test::TempDir work;
  // Must stay declared after svc, which issues it during construction. It is limited to one
  // workspace, and the sends that use it name none. In nlohmann::json the inner braces around
  // "ws-main" make an array with one element.
  std::string token = svc.issue_token(Json{{"email", EMAIL}, {"workspaces", {"ws-main"}}});

  // Reads `token` at each call, so a test that replaces the member changes the environment of the
  // runs after it.
  Env env(bool with_token = true) const {
    Env e{{"HOME", home.path().string()}, {"NORV_SERVER_URL", svc.url()}};
    if (with_token) e.emplace_back("NORV_TOKEN", token);
    return e;
  }

  // Runs the program to its end and copies everything out before the capture folder is removed.
  // That folder is apart from `work`, so the captured files never lie among the files being sent.
  // `dir` is declared before `p` and therefore outlives it. A status of -1 means that the program
  // did not end in time.
  Outcome run(const std::vector<std::string>& args, const Env& environment) {
    test::TempDir dir;
    Program p({args, environment, work.path()}, dir.path());
    Outcome o;
    o.status = p.wait();
    o.out = p.out();
    o.err = p.err();
    return o;
  }
  Outcome run(const std::vector<std::string>& args) { return run(args, env()); }

  // The history file of this home, newest first.
  std::vector<HistoryEntry> history() { return HistoryFile(home.path() / ".norv-desktop").read(); }

  // SHA-256 of the assembled files of a transfer, in the order sent.
  std::vector<std::string> files_of(const std::string& transfer) {
    const Json record = svc.transfer(transfer);
    std::vector<std::string> out;
    for (const auto& session : record["sessions"]) out.push_back(crypto::sha256_hex(svc.file_bytes(session)));
    // ADD_FAILURE records the failure and goes on, so the caller still gets the empty list; the
    // record in the message tells why its comparison fails as well.
    if (out.empty()) ADD_FAILURE() << "no sessions: " << record.dump();
    return out;
  }
  static std::vector<std::string> digests(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(crypto::sha256_hex(f));
    return out;
  }

  // PUTs to storage in the records: session id → part numbers.
  static std::map<std::string, std::multiset<int>> part_puts(const Json& records) {
    // A multiset, so that a part sent twice is seen twice. Every recorded PUT counts, whatever its
    // reply was; which parts were verified has to be asked of the service's session record.
    std::map<std::string, std::multiset<int>> out;
    for (const auto& r : records) {
      std::string path = r["path"];
      if (r["method"] != "PUT" || path.rfind("/storage/", 0) != 0) continue;
      // Nine is the length of "/storage/". From "/storage/abc/14" this leaves "abc/14", which
      // gives session "abc" and part 14.
      auto rest = path.substr(9);
      auto slash = rest.find('/');
      out[rest.substr(0, slash)].insert(std::stoi(rest.substr(slash + 1)));
    }
    return out;
  }

  // Compares the end of the path, so "/transfers" counts the creation of transfers but not calls
  // below one, such as a path that ends in "/publish".
  static std::size_t count(const Json& records, const std::string& method, const std::string& tail) {
    std::size_t n = 0;
    for (const auto& r : records) {
      std::string path = r["path"];
      if (r["method"] == method && path.ends_with(tail)) ++n;
    }
    return n;
  }
};

// The link alone on standard output, the files whole at the service, nothing
// drawn in a pipe, and the send in the history that the window shows.
TEST_F(Cli, SendPrintsTheLinkAloneAndTheFilesArriveWhole) {
  // Three sizes around the part boundary: four parts with a short last one, a file far smaller
  // than a part, and exactly one full part.
  const std::string a = random_bytes(3 * PART + 77, 1);
  const std::string b = random_bytes(10, 2);
  const std::string c = random_bytes(PART, 3);
  work.write("rapor şubat.bin", a);
  work.write("ekler/b.bin", b);
  work.write("ekler/alt/c.bin", c);

  // One argument has a space and a non-ASCII letter, the other is a folder with a folder inside
  // it. The digests below expect the named file first, then ekler/b.bin, then ekler/alt/c.bin.
  auto o = run({"send", "rapor şubat.bin", "ekler"});
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  ASSERT_TRUE(o.out.ends_with("\n")) << o.out;
  // The assertion above guarantees at least the newline, so size() - 1 cannot wrap around on empty
  // output.
  const std::string link = o.out.substr(0, o.out.size() - 1);
  EXPECT_EQ(link.find('\n'), std::string::npos) << "one line only: " << o.out;
  EXPECT_TRUE(link.starts_with(svc.url() + "/s/")) << link;
  EXPECT_EQ(o.err.find('%'), std::string::npos) << "a progress line in a pipe: " << o.err;
  EXPECT_EQ(o.err.find(token), std::string::npos);

  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, link);
  EXPECT_EQ(entries[0].owner.account, EMAIL);
  EXPECT_EQ(entries[0].file_count, 3);
  ASSERT_TRUE(entries[0].transfer_id);
  EXPECT_EQ(files_of(*entries[0].transfer_id), digests({a, b, c}));
  EXPECT_TRUE(svc.transfer(*entries[0].transfer_id)["published"] == true);
  // Nothing left behind for a later run to resume.
  EXPECT_FALSE(fs::exists(home.path() / ".norv-desktop" / TERMINAL_JOURNALS) &&
               !fs::is_empty(home.path() / ".norv-desktop" / TERMINAL_JOURNALS));
}

TEST_F(Cli, JsonGivesOneObjectAndToReachesTheRecipients) {
  const std::string a = random_bytes(2 * PART, 4);
  work.write("a.bin", a);

  auto o = run({"send", "--json", "a.bin", "--days=7"});
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  Json result = Json::parse(o.out);
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result["link"].get<std::string>().starts_with(svc.url() + "/s/"));
  EXPECT_EQ(result["fileCount"], 1);
  EXPECT_EQ(result["bytes"], 2 * PART);
  const double expires = parse_iso(result["expiresAt"].get<std::string>());
  // Taken after the send has ended, so it lies a little later than the moment the service counted
  // from. The tolerance of 600 seconds covers that gap.
  const double week = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                      7 * 86400.0;
  EXPECT_NEAR(expires, week, 600);
  EXPECT_EQ(files_of(result["transferId"]), digests({a}));
  const Json first_link = result["link"];

  // Both spellings of the option, with the value as the next argument and after "=". The second
  // address has capitals, and the transfer must keep them as typed.
  o = run({"send", "a.bin", "--to", "alici@example.com", "--to=Ikinci@Example.com", "--json"});
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  result = Json::parse(o.out);
  EXPECT_TRUE(result["link"].is_null());
  EXPECT_EQ(result["sentTo"], 2);
  const Json transfer = svc.transfer(result["transferId"]);
  ASSERT_EQ(transfer["recipients"].size(), 2u) << transfer.dump();
  EXPECT_EQ(transfer["recipients"][0]["email"], "alici@example.com");
  EXPECT_EQ(transfer["recipients"][1]["email"], "Ikinci@Example.com");
  EXPECT_NE(o.err.find("2 alıcıya gönderildi"), std::string::npos) << o.err;

  // Without --json a send to recipients prints nothing on standard output.
  o = run({"send", "a.bin", "--to", "alici@example.com"});
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_EQ(o.out, "");

  o = run({"history", "--json"});
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  const Json list = Json::parse(o.out);
  // Three sends have succeeded by now, listed newest first: index 2 is the first send, with its
  // link, and index 0 the last one, to a single recipient.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["link"], first_link);
  EXPECT_EQ(list[2]["bytes"], 2 * PART);
  EXPECT_EQ(list[0]["recipients"], (Json{"alici@example.com"}));
}

TEST_F(Cli, WithoutASessionItSaysHowToSignInAndExitsWithItsStatus) {
  work.write("a.bin", "abc");
  struct Case {
    const char* what;
    Env env;
    const char* says;
  };
  // Has neither a token nor a session bus address, so the program finds no session in the variable
  // and no keyring to ask.
  Env base{{"HOME", home.path().string()}, {"NORV_SERVER_URL", svc.url()}};
  auto with = [&](const std::string& value) {
    Env e = base;
    e.emplace_back("NORV_TOKEN", value);
    return e;
  };
  const std::vector<Case> cases = {
      // No session bus here: no keyring, and the command says so.
      {"nothing stored", base, "NORV_TOKEN"},
      {"a token the service does not know", with("bilinmeyen-anahtar"), "Oturumunuz kapandı"},
      {"not a token at all", with("gizli değer\n"), "NORV_TOKEN bir oturum anahtarı değil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // history needs a session just as send does, so both commands meet each environment and must
    // give the same status and message.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "a.bin"}, {"history"}}) {
      auto o = run(args, c.env);
      EXPECT_EQ(o.status, exit_status::NOT_SIGNED_IN) << o.err;
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err.find("gizli değer"), std::string::npos) << "the variable's value was shown";
    }
  }
  auto o = run({"send", "a.bin"}, base);
  EXPECT_NE(o.err.find("norvane login"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("anahtarlık yok"), std::string::npos) << o.err;
  o = run({"login"}, base);
  EXPECT_EQ(o.status, exit_status::NOT_SIGNED_IN);
  EXPECT_NE(o.err.find("anahtarlık yok"), std::string::npos) << o.err;
}

TEST_F(Cli, BadArgumentsGiveTheUsageStatusAndNothingIsSent) {
  work.write("a.bin", "abc");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Two kinds of row. Wrong usage is told apart by its text: 8 is a number but not an offered
  // lifetime, "yedi" is no number at all. A missing file has a status of its own, and after "--"
  // even "--days" is taken as a file name.
  const std::vector<Case> cases = {
      {{"send"}, exit_status::USAGE, "Gönderilecek dosya verilmedi."},
      {{"send", "a.bin", "--days", "8"}, exit_status::USAGE, "7, 14, 30, 60 veya 90"},
      {{"send", "a.bin", "--days", "yedi"}, exit_status::USAGE, "--days bir gün sayısı olmalı"},
      {{"send", "a.bin", "--days"}, exit_status::USAGE, "--days bir değer ister."},
      {{"send", "a.bin", "--to", "adres-değil"}, exit_status::USAGE, "Geçerli bir e-posta adresi değil"},
      {{"send", "a.bin", "--hizli"}, exit_status::USAGE, "Bilinmeyen seçenek: --hizli"},
      {{"send", "a.bin", "--json=evet"}, exit_status::USAGE, "--json bir değer almaz."},
      {{"history", "fazla"}, exit_status::USAGE, "Beklenmeyen argüman: fazla"},
      {{"token", "--json"}, exit_status::USAGE, "Bilinmeyen seçenek: --json"},
      {{"send", "yok.bin"}, exit_status::FILE_UNREADABLE, "bulunamadı: yok.bin"},
      {{"send", "--", "--days"}, exit_status::FILE_UNREADABLE, "bulunamadı: --days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    if (c.status == exit_status::USAGE) {
      EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.out, "");
  }
  // The service is new in this test and its records were never cleared, so a zero here covers all
  // the runs of the loop together.
  EXPECT_EQ(count(svc.requests(), "POST", "/transfers"), 0u);

  // Help goes to standard output, in Turkish, and says how to reach a file named "send".
  auto o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("./send"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("130 kesildi"), std::string::npos) << o.out;
  o = run({"send", "a.bin", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("Kullanım: norvane send")) << o.out;
  o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Norvane, sürüm " + std::string(VERSION) + "\n");
}

// A progress line on a terminal, drawn in place and wiped at the end.
TEST_F(Cli, TheProgressLineIsDrawnOnATerminalAndWipedAtTheEnd) {
  work.write("a.bin", random_bytes(6 * PART, 5));
  test::TempDir dir;
  // Only standard error is on the terminal; out_terminal stays false, so the link can be read
  // alone from p.out() below.
  Program p({{"send", "a.bin"}, env(), work.path(), true}, dir.path());
  ASSERT_EQ(p.wait(), exit_status::OK) << p.err();
  const std::string err = p.err();
  // A redraw starts with a carriage return and the percent sign, so the line is written over
  // itself and does not scroll.
  EXPECT_NE(err.find("\r%"), std::string::npos) << err;
  EXPECT_NE(err.find(" / 384 KB"), std::string::npos) << err;
  // The last thing written is the wipe: carriage return, blanks, carriage return.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\r') << err;
  EXPECT_TRUE(p.out().starts_with(svc.url() + "/s/")) << p.out();

  // --quiet draws nothing, on a terminal too.
  test::TempDir quiet_dir;
  Program quiet({{"send", "a.bin", "--quiet"}, env(), work.path(), true}, quiet_dir.path());
  ASSERT_EQ(quiet.wait(), exit_status::OK) << quiet.err();
  EXPECT_EQ(quiet.err().find('%'), std::string::npos) << quiet.err();
}

// Ctrl-C in the middle of a send, then the same command again: the same
// transfer goes on, and no part that the service verified goes twice.
TEST_F(Cli, AnInterruptedSendGoesOnWhenTheSameCommandRunsAgain) {
  // With 20 parts only this file has a part 14; b.bin has four. The hold below therefore stops
  // a.bin alone.
  const std::string a = random_bytes(20 * PART, 6);
  const std::string b = random_bytes(3 * PART + 5, 7);
  work.write("a.bin", a);
  work.write("b.bin", b);
  const std::vector<std::string> command{"send", "a.bin", "b.bin", "--days", "14"};

  test::HeldRequests held(svc, Json{{"method", "PUT"}, {"path", "^/storage/"}, {"part", 14}, {"untilReleased", true}});
  {
    test::TempDir dir;
    Program first({command, env(), work.path()}, dir.path());
    ASSERT_TRUE(held.wait_holding()) << "the send never reached part 14";
    ASSERT_TRUE(test::wait_for(
        [&] {
          for (const auto& [session, parts] : part_puts(svc.requests())) {
            // A session with eight verified parts can only be that of a.bin. Waiting for this
            // matters: a part being held does not prove that any other was verified, and without
            // verified parts the second run would have nothing to skip.
            if (svc.session(session)["verifiedPartNumbers"].size() >= 8) return true;
          }
          return false;
        },
        std::chrono::seconds(30)))
        << "no part was verified before the interrupt";
    // The interrupt comes while part 14 is still held, and the hold is released only after the
    // program has ended, so the exit cannot depend on that request getting its reply.
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), exit_status::INTERRUPTED) << first.err();
    EXPECT_NE(first.err().find("aynı komutu yeniden çalıştırın"), std::string::npos) << first.err();
    EXPECT_EQ(first.out(), "");
  }
  held.release();
  svc.clear_faults();

  // What the service holds before the second run.
  const Json first_run = svc.requests();
  ASSERT_EQ(count(first_run, "POST", "/transfers"), 1u);
  // Collected after the first run has ended, so that the set can no longer grow. It is keyed by
  // the sessions that had at least one PUT.
  std::map<std::string, std::set<int>> verified;
  for (const auto& [session, parts] : part_puts(first_run)) {
    const Json record = svc.session(session);
    for (const auto& n : record["verifiedPartNumbers"]) verified[session].insert(n.get<int>());
  }
  // Leaves only the second run's requests in the records, so a count of zero new transfers below
  // means that the first one was continued.
  svc.clear_requests();

  auto o = run(command);
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_NE(o.err.find("Yarım kalan gönderim sürdürülüyor"), std::string::npos) << o.err;
  const Json second_run = svc.requests();
  EXPECT_EQ(count(second_run, "POST", "/transfers"), 0u) << "a second transfer was made";
  for (const auto& [session, parts] : part_puts(second_run)) {
    // For a session that first appears in the second run, operator[] makes an empty set, so all of
    // its parts are allowed to go out.
    for (int n : parts) EXPECT_EQ(verified[session].count(n), 0u) << "verified part " << n << " went again";
  }
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(files_of(*entries[0].transfer_id), digests({a, b}));
  // The --days 14 of the command gives 1,209,600 seconds from the send to the expiry, with one
  // second allowed for rounding.
  EXPECT_NEAR(*entries[0].expires_at - entries[0].sent_at, 14 * 86400.0, 1);

  // Once it is through, the same command is a new send.
  svc.clear_requests();
  o = run(command);
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_EQ(count(svc.requests(), "POST", "/transfers"), 1u);
}

// The workspace: the window's last one from prefs.json, or the one that
// --workspace names by name or id, checked as the window checks it.
TEST_F(Cli, TheWorkspaceIsTheWindowsLastOneOrTheNamedOne) {
  work.write("a.bin", "abc");
  // run() takes its environment from env() at each call, so the cases below use this token and not
  // the fixture's, which knows a single workspace.
  token = svc.issue_token(Json{{"email", EMAIL}});  // every workspace of the service
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{}, exit_status::USAGE, "Çalışma alanı seçilmedi"},
      {{"--workspace", "Tasarım Ekibi"}, exit_status::OK, ""},
      {{"--workspace=ws-main"}, exit_status::OK, ""},
      {{"--workspace", "Depolamasız Alan"}, exit_status::REFUSED, "depolama bağlantısı gerekli"},
      {{"--workspace", "ws-refused"}, exit_status::REFUSED, ""},
      {{"--workspace", "böyle-bir-alan-yok"}, exit_status::REFUSED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args{"send", "a.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto o = run(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    if (c.status != exit_status::OK) {
      EXPECT_EQ(o.out, "");
    }
  }
  // The window's last workspace serves when none is named, and stays the window's.
  const fs::path prefs = home.path() / ".norv-desktop" / "prefs.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts. An ofstream does not create folders; the sends that succeeded in the loop
  // have already written their history into this one.
  std::ofstream(prefs) << R"({"workspaceId":"ws-main"})";
  auto o = run({"send", "a.bin"});
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  // The stored workspace is now one that refuses the send, so success below shows that --workspace
  // goes before prefs.json. The comparison of the file's text then shows that the named workspace
  // was not written into it.
  std::ofstream(prefs) << R"({"workspaceId":"ws-refused"})";
  o = run({"send", "a.bin", "--workspace", "Tasarım Ekibi"});
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_EQ(test::read_file(prefs), R"({"workspaceId":"ws-refused"})");
  auto entries = history();
  // Two successful cases of the loop and the two sends after it; refused sends leave no entry.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].workspace_id, "ws-main");
  EXPECT_EQ(entries[0].workspace_name, "Tasarım Ekibi");
}

// A send from a terminal while the window sends: neither touches the
// other's journal, and both end in the one history.
TEST_F(Cli, ATerminalSendBesideTheWindowsOwnSend) {
  // Six parts, so that there is a fourth one to hold. The terminal's file has only two and passes
  // the same rule without being held.
  const std::string w = random_bytes(6 * PART, 8);
  const std::string t = random_bytes(2 * PART, 9);
  const fs::path window_file = work.write("pencere.bin", w);
  work.write("terminal.bin", t);
  const fs::path window_journal = home.path() / ".norv-desktop" / JOURNAL_FILE;

  // The window stand-in's send waits at its fourth part.
  test::HeldRequests held(svc, Json{{"method", "PUT"}, {"path", "^/storage/"}, {"part", 4}, {"untilReleased", true}});
  test::TempDir dir;
  const fs::path window_out = dir.path() / "window.out";
  pid_t window = fork();
  if (window == 0) {
    int fd = open(window_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::string bin = NORV_RESUME_DRIVER;
    std::vector<std::string> args{bin, svc.url(), token, home.path().string(), "send", window_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  ASSERT_TRUE(held.wait_holding()) << "the window's send never began";
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(window_journal); }));
  // Read while the window's send is held, as the state to compare with after the terminal's send
  // has run from start to end beside it.
  const Journal window_send = parse_journal(test::read_file(window_journal));

  auto o = run({"send", "terminal.bin"});
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_TRUE(o.out.starts_with(svc.url() + "/s/")) << o.out;
  // The window's journal is still its own send's, and the window goes on with it.
  const Journal after = parse_journal(test::read_file(window_journal));
  EXPECT_EQ(after.delivery.transfer_id, window_send.delivery.transfer_id);
  ASSERT_EQ(after.delivery.files.size(), 1u);
  EXPECT_EQ(after.delivery.files[0]->name, "pencere.bin");

  held.release();
  svc.clear_faults();
  int status = 0;
  ASSERT_TRUE(test::wait_for([&] { return waitpid(window, &status, WNOHANG) == window; }, std::chrono::seconds(120)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(window_out);

  auto entries = history();
  ASSERT_EQ(entries.size(), 2u);
  // A set, so that the check does not depend on which of the two sends was entered first.
  std::set<std::string> names{entries[0].names.at(0), entries[1].names.at(0)};
  EXPECT_EQ(names, (std::set<std::string>{"pencere.bin", "terminal.bin"}));
  EXPECT_FALSE(fs::exists(window_journal));
}

// Run by CTest on a private session bus with a keyring (tests/keyring/in_session
// keyring): the browser sign-in of `norvane login` kept in the keyring for the
// commands that follow, `norvane token`, and `norvane logout`.
TEST_F(Cli, WithKeyringLoginKeepsTheSessionUntilLogout) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Checked before the environment is built: `bus` goes into a std::string there, which must not
  // be made from a null pointer.
  if (!std::getenv("NORV_KEYRING_SESSION") || !bus) GTEST_SKIP() << "runs in a keyring session (CTest: Cli.WithKeyring)";
  work.write("a.bin", random_bytes(PART + 3, 10));
  // Program passes on nothing by itself, so the bus address and runtime folder are named here.
  // NORV_TOKEN is left out on purpose: the session has to come from the keyring.
  Env e{{"HOME", home.path().string()},
        {"NORV_SERVER_URL", svc.url()},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : ""},
        // The "browser" approves the sign-in as the connect page's button does.
        {"BROWSER", "curl -s -o /dev/null %s&approve=1"}};

  auto o = run({"send", "a.bin"}, e);
  EXPECT_EQ(o.status, exit_status::NOT_SIGNED_IN) << o.err;
  // Not signed in, but for another reason than in the test without a bus: the keyring is there and
  // holds no session yet.
  EXPECT_EQ(o.err.find("anahtarlık yok"), std::string::npos) << "a keyring answers here: " << o.err;

  o = run({"login"}, e);
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_NE(o.err.find("Giriş yapıldı: deniz@example.com"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(svc.url() + "/desktop/connect?port="), std::string::npos) << "the address is named: " << o.err;

  o = run({"token"}, e);
  ASSERT_EQ(o.status, exit_status::OK) << o.err;
  // Takes the text up to the first newline; the comparison below then proves that the token is the
  // only line printed.
  const std::string stored = o.out.substr(0, o.out.find('\n'));
  EXPECT_EQ(o.out, stored + "\n");
  EXPECT_EQ(o.err, "");
  // To a terminal only with --show.
  for (bool show : {false, true}) {
    test::TempDir dir;
    Program p({show ? std::vector<std::string>{"token", "--show"} : std::vector<std::string>{"token"}, e, work.path(),
               true, true},
              dir.path());
    EXPECT_EQ(p.wait(), show ? exit_status::OK : exit_status::USAGE);
    // Both streams are on the terminal here, so err() holds whatever was printed. The token must
    // appear exactly when --show was given.
    EXPECT_EQ(p.err().find(stored) != std::string::npos, show) << p.err();
  }

  // The stored session sends, the workspace named; NORV_TOKEN elsewhere serves the same.
  o = run({"send", "a.bin", "--workspace", "ws-main"}, e);
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  // Another home and no bus address, as on a machine that never signed in, so the token in the
  // variable alone has to carry the send.
  Env ci{{"HOME", (work.path() / "ci-home").string()}, {"NORV_SERVER_URL", svc.url()}, {"NORV_TOKEN", stored}};
  o = run({"send", "a.bin", "--workspace", "ws-main", "--json"}, ci);
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  EXPECT_TRUE(Json::parse(o.out)["link"].is_string());

  o = run({"logout"}, e);
  EXPECT_EQ(o.status, exit_status::OK) << o.err;
  o = run({"send", "a.bin", "--workspace", "ws-main"}, e);
  EXPECT_EQ(o.status, exit_status::NOT_SIGNED_IN) << o.err;
  o = run({"token"}, e);
  EXPECT_EQ(o.status, exit_status::NOT_SIGNED_IN) << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace norv
