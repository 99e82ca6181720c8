#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "platform/window.hpp"
#include "service/secret_store.hpp"

namespace norv::test {

// A window that records every call. Dialog answers and failures are set by
// the test; run() returns at once unless `on_run` says otherwise.
class FakeWindow : public Window {
 public:
  void eval(const std::string& script) override;
  void destroy() override;
  void restore() override;
  void set_on_top(bool on_top) override;
  std::vector<std::string> open_files_dialog() override;
  std::optional<bool> confirm(const std::string& title, const std::string& text) override;
  void set_closing_handler(std::function<bool()> handler) override;
  void run() override;
  void set_title(const std::string& title) override;
  void set_progress(std::optional<double> fraction) override;  // "progress(42)", "progress()"
  bool is_active() override;
  void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) override;

  [[nodiscard]] std::vector<std::string> calls() const;  // "restore", "on_top(1)", "destroy", ...
  [[nodiscard]] std::vector<std::string> scripts() const;

  // Set before use.
  std::vector<std::string> dialog_paths;         // what the file dialog gives
  std::optional<bool> confirm_answer;            // absent: no dialog offered
  bool fail_window_calls = false;                // restore, set_on_top and destroy throw
  std::function<void(FakeWindow&)> on_run;       // runs inside run()
  std::function<bool()> closing_handler;
  std::atomic<bool> active{true};                // what is_active answers
  std::function<void(const std::vector<std::string>&)> drop_handler;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> scripts_;
};

// A store that never holds a token.
class NoTokenStore : public TokenStore {
 public:
  std::optional<std::string> load_token() override { return std::nullopt; }
  void save_token(const std::string&) override {}
  void clear_token() override {}
};

// A store that always holds `token` and keeps nothing written to it.
class FixedTokenStore : public TokenStore {
 public:
  explicit FixedTokenStore(std::string token) : token_(std::move(token)) {}
  std::optional<std::string> load_token() override { return token_; }
  void save_token(const std::string&) override {}
  void clear_token() override {}

 private:
  std::string token_;
};

// Controller options for tests: data under `home`, no token, no browser,
// no update address, no environment.
[[nodiscard]] ControllerOptions offline_controller_options(const std::filesystem::path& home);

// The same, talking to the service at `server_url` as a user signed in with
// `token` (the token store stays empty).
[[nodiscard]] ControllerOptions signed_in_controller_options(const std::filesystem::path& home,
                                                             const std::string& server_url, const std::string& token);

}  // namespace norv::test
