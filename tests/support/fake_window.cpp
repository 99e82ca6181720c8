/*
 * Notes window actions as short texts in call order, while dialog answers, failures and handlers
 * sit in public fields for the test to set or call. One mutex guards the two recorded lists but
 * not those fields. The builders at the end make controller options cut off from the machine's
 * environment and browser; the signed-in variant starts from the offline one and replaces the
 * server address and client factory.
 */
#include "fake_window.hpp"

#include <cmath>
#include <stdexcept>

namespace norv::test {

// Takes the lock itself, so a caller must not hold mutex_, which is not recursive.
void FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeWindow::eval(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

void FakeWindow::destroy() {
  record("destroy");
  // Thrown after recording, so a test still sees the failed attempt in calls().
  if (fail_window_calls) throw std::runtime_error("destroy failed");
}

void FakeWindow::restore() {
  record("restore");
  if (fail_window_calls) throw std::runtime_error("restore failed");
}

void FakeWindow::set_on_top(bool on_top) {
  record(on_top ? "on_top(1)" : "on_top(0)");
  if (fail_window_calls) throw std::runtime_error("on_top failed");
}

std::vector<std::string> FakeWindow::open_files_dialog() {
  record("open_files_dialog");
  return dialog_paths;
}

std::optional<bool> FakeWindow::confirm(const std::string& title, const std::string& text) {
  record("confirm(" + title + "|" + text + ")");
  return confirm_answer;
}

void FakeWindow::set_closing_handler(std::function<bool()> handler) {
  record("set_closing_handler");
  closing_handler = std::move(handler);
}

void FakeWindow::run() {
  // The lock is free again here, so on_run may call other methods of this window.
  record("run");
  if (on_run) on_run(*this);
}

void FakeWindow::set_title(const std::string& title) { record("title(" + title + ")"); }

void FakeWindow::set_progress(std::optional<double> fraction) {
  // Rounds to whole percent: 0.426 gives "progress(43)", and an absent fraction gives
  // "progress()".
  record(fraction ? "progress(" + std::to_string(std::lround(*fraction * 100)) + ")" : "progress()");
}

bool FakeWindow::is_active() { return active; }

void FakeWindow::set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) {
  record("set_drop_handler");
  drop_handler = std::move(handler);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

ControllerOptions offline_controller_options(const std::filesystem::path& home) {
  ControllerOptions o;
  o.server_url = "https://norvane.test";
  o.settings.system = System::other;
  o.settings.home = home;
  o.settings.app_dir = home / "app";
  o.settings.resource_root = home / "res";
  o.settings.installed = false;
  // Each variable reads as unset, so the settings of the machine running the test cannot leak in.
  o.settings.getenv = [](const std::string&) { return std::optional<std::string>(); };
  o.tokens = std::make_shared<NoTokenStore>();
  o.manifest_url = "";
  o.open_url = [](const std::string&) {};
  return o;
}

ControllerOptions signed_in_controller_options(const std::filesystem::path& home, const std::string& server_url,
                                               const std::string& token) {
  ControllerOptions o = offline_controller_options(home);
  o.server_url = server_url;
  // The token is captured by value because the factory outlives this call. The second argument is
  // ignored, so the client gets this token even though the store is empty.
  o.client_factory = [token](const std::string& url, std::optional<std::string>, std::function<void()> on_unauth) {
    return std::make_shared<ApiClient>(url, token, std::move(on_unauth));
  };
  return o;
}

}  // namespace norv::test
