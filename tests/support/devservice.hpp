#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace norv::test {

struct DevServiceOptions {
  std::uint64_t part_size = 64 * 1024;       // small parts keep tests fast
  std::filesystem::path releases;            // --releases when set
  std::filesystem::path tls_cert, tls_key;   // HTTPS when both are set
  int sign_ttl_seconds = 0;                  // --sign-ttl when positive
  std::vector<std::string> extra_args;
};

// Runs the development service (the binary named by the environment variable
// NORV_DEVSERVICE_BIN, else the one built beside the tests) on a free loopback port with a
// fresh data folder, for the lifetime of the object. The service is a Linux program: a
// Windows test asks the broker at NORV_DEVSERVICE_BROKER (tests/integration/devservice_broker.cpp,
// running natively beside Wine) to start and stop it. Hooks are plain HTTP calls to
// the service's control address, so they never count among its connections.
// On destruction, sanitizer reports that the service wrote (when it is built with
// one) are reported as a test failure.
class DevService {
 public:
  explicit DevService(DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Ends the service now; gives what a sanitizer reported in it (empty when nothing).
  std::string stop();

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& control_url() const { return control_url_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] int pid() const { return pid_; }

  // A new valid bearer token. `account` may hold "email", "name" and "workspaces"
  // (ids the account sees; all when absent).
  std::string issue_token(const nlohmann::json& account = nlohmann::json::object());

  // Fault rules: {"method","path" (regex searched in the path),"action","status","body",
  // "delayMs","bytes","part","count" (-1 = always),"skip","probability"}; devservice/README.md
  // tells what each action does. Returns the rule id.
  int add_fault(const nlohmann::json& rule);
  void clear_faults();
  nlohmann::json faults();  // rules with their "fired" and "holding" counts
  // Rule `id` as faults() lists it; null once it is gone.
  nlohmann::json fault(int id);
  // Removes rule `id`, letting go what it holds; throws when there is no such rule.
  void remove_fault(int id);
  // Lets go the requests that rule `id` ("untilReleased") holds now; gives how many.
  // Later matches are held again. Throws when there is no such rule.
  int release_fault(int id);
  int release_all_faults();  // the same for every rule

  // Waits until rule `id` fired `n` times, or holds `n` requests at once; false
  // when it did not within `limit` (or the rule is gone).
  bool wait_fired(int id, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool wait_holding(int id, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));

  nlohmann::json requests();  // request records, oldest first
  void clear_requests();
  int connection_count();

  nlohmann::json session(const std::string& session_id);    // state, parts, sha256, file
  nlohmann::json transfer(const std::string& transfer_id);  // title, recipients, published, sessions, share
  std::string file_bytes(const std::string& session_id);   // the assembled file
  std::string file_sha256(const std::string& session_id);

  // Completes a sign-in the way the connect page does: posts state and a fresh
  // token to http://127.0.0.1:{port}/callback. Gives {"status","body","token"}.
  nlohmann::json approve(int port, const std::string& state);

  // Raw hook call; throws std::runtime_error on a transport failure or a status >= 400.
  nlohmann::json hook(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr);

 private:
  // The path by which this process reaches a file that the service names.
  static std::filesystem::path local_path(const std::string& service_path);

  TempDir data_;
  std::filesystem::path data_dir_;
  std::string url_, control_url_;
  int pid_ = -1;
  std::string broker_id_;  // Windows: the broker's name for the service
};

// A rule that holds the requests it matches until the test lets them go, so that a
// test reads the state in front of a reply without a timer: add it, act, wait until
// it holds the request, read, release. `rule` is a fault rule without "delayMs";
// its action is "delay" unless it names "delay_reply" or "stall". Its end removes
// the rule, letting go whatever it still holds, so a test that stops early leaves
// no request hanging.
class HeldRequests {
 public:
  HeldRequests(DevService& svc, nlohmann::json rule);
  ~HeldRequests();
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  [[nodiscard]] int id() const { return id_; }
  // See DevService::wait_fired and wait_holding.
  bool wait_fired(int n = 1) { return svc_.wait_fired(id_, n); }
  bool wait_holding(int n = 1) { return svc_.wait_holding(id_, n); }
  int release() { return svc_.release_fault(id_); }  // the requests held now; gives how many
  nlohmann::json state() { return svc_.fault(id_); }  // fired and holding counts

 private:
  DevService& svc_;
  int id_;
};

}  // namespace norv::test
