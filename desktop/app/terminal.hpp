#pragma once

// The terminal commands (norvane send, history, login, logout, token): the
// window's Controller made for one command and driven as the page drives
// it, with what the page would draw written to the terminal instead. The
// stored sign-in, the server, the workspace and its readiness check, the
// lifetimes, the recipient limits, the texts of failures, the history and
// the journal are the window's own.
//
//   send   paths listed (add_paths) ─► signed in? ─► account, this command's
//          journal, workspaces (load_account) ─► an unfinished send of this
//          same command: resume it; else the workspace (--workspace, else the
//          last one or the sole one) checked ─► lifetime, recipients ─► start
//          ─► progress on stderr ─► the link on stdout (or one JSON object)
//   Ctrl-C during the send: pause (the running parts are cut, the journal
//          is written whole) ─► "run the same command again" ─► status 130;
//          a second Ctrl-C, or one before the send began, ends at once.
//
// A terminal send keeps its journal in a folder of its own named after the
// command (server, files, lifetime, recipients, workspace), so that it never
// meets the window's journal, and running the same command again finds it.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/terminal_output.hpp"
#include "light/commands.hpp"
#include "platform/console.hpp"

namespace norv {

inline constexpr const char* TERMINAL_JOURNALS = "terminal";  // in the data folder
inline constexpr const char* TOKEN_VARIABLE = "NORV_TOKEN";

struct TerminalOptions {
  settings::Context settings = settings::current();
  TerminalIo io;                      // default (no writers): process_io()
  std::filesystem::path cwd;          // relative paths are taken against it; empty: the process's
  Clock clock;
  double progress_interval = 0.25;    // seconds between two drawings of the progress line
  double login_timeout = 900;         // LOGIN_TIMEOUT_SECONDS
  std::function<void(ControllerOptions&)> configure_controller;  // tests replace services here
  // The token store of the stored sign-in; default: the running system's.
  std::shared_ptr<TokenStore> tokens;
  // Ends the process at once with a status (a second interrupt, or one
  // before a send began); default: the log flushed, platform::end_process_now.
  std::function<void(int status)> exit_now;
};

// The journal folder of one send command: TERMINAL_JOURNALS/<32 hex digits of
// SHA-256 over what makes the command>, in the data folder `data_dir`.
[[nodiscard]] std::filesystem::path send_journal_folder(const std::filesystem::path& data_dir,
                                                        const std::string& server, const std::vector<std::string>& files,
                                                        const std::optional<int>& days,
                                                        const std::vector<std::string>& recipients,
                                                        const std::optional<std::string>& workspace);

// One command. run() on one thread; interrupt() from any other.
class Terminal {
 public:
  explicit Terminal(TerminalOptions options);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The command's exit status (light/commands.hpp: exit_status).
  int run(const TerminalArgs& args);
  // Ctrl-C or its kin arrived.
  void interrupt();

 private:
  int send(const TerminalArgs& args);
  int history(const TerminalArgs& args);
  int login();
  int logout();
  int token(const TerminalArgs& args);

  // The Controller for this command; absent (after the message) when the
  // server address or the data folder cannot be used.
  std::shared_ptr<Controller> make_controller(std::shared_ptr<TokenStore> tokens, bool with_journal,
                                              const std::filesystem::path& journal_folder = {});
  // The stored sign-in, or the one NORV_TOKEN gives for this run; absent
  // (after the message) when NORV_TOKEN is no token.
  std::optional<std::shared_ptr<TokenStore>> session_tokens();
  // Status and message for the failure the state shows now.
  int failed(const std::string& prefix = {});
  int not_signed_in();
  // Waits until `ready` holds for the state.
  void wait_state(const std::function<bool(const Json&)>& ready);
  // Ends the process now with `status` after the message `text`.
  void end_now(int status, const std::string& text);

  // What the Controller's threads report and the interrupts, shared with
  // them: they may outlive this object.
  struct Watch {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t changes = 0;  // pushes, send events and interrupts seen
    int interrupts = 0;
    bool sending = false;  // a send was started: an interrupt pauses it
    std::optional<SendEvent> finished;
    void wake();
  };

  TerminalOptions options_;
  std::shared_ptr<TerminalOutput> output_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<TokenStore> stored_;  // the system's store
  bool token_from_environment_ = false;
};

// The whole of a terminal command as the program's entry runs it: the
// interrupts taken (before any thread starts), the arguments parsed (bad ones:
// the message, the hint to --help and USAGE), the log opened, the command run.
int terminal_main(const std::string& word, const std::vector<std::string>& args);

}  // namespace norv
