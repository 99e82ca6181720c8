/*
 * Lets tests steer and inspect a running development service over HTTP. The DevService calls go
 * through hook(), which sends one request to a /_dev path and returns the parsed JSON or throws.
 * Faults are rules kept by the service and known here by id: a test adds one, waits until its
 * counters show it has fired or is holding requests, then releases or removes it. HeldRequests
 * ties such a rule to a scope. File contents are the exception, as they are read from disk at the
 * path the service reports.
 */
#include "devservice.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "test_support.hpp"

namespace norv::test {

namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: the byte 0xAF becomes "af", and the 32 bytes of SHA-256 become 64
    // characters.
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

}  // namespace

// Makes a new client for each call, so no connection state carries over. Method names other than
// GET and DELETE are sent as POST, and only POST carries the body. Transport failures and statuses
// from 400 up throw with the path in the message.
nlohmann::json DevService::hook(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client cli(control_url_);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(30, 0);
  httplib::Result res{nullptr, httplib::Error::Unknown};
  std::string text = body.is_null() ? "{}" : body.dump();
  if (method == "GET") res = cli.Get(path);
  else if (method == "DELETE") res = cli.Delete(path);
  else res = cli.Post(path, text, "application/json");
  if (!res) throw std::runtime_error("hook " + path + " failed: " + httplib::to_string(res.error()));
  if (res->status >= 400) throw std::runtime_error("hook " + path + " answered " + std::to_string(res->status) + ": " + res->body);
  // An empty reply is read as JSON null, because parsing an empty string would throw.
  return nlohmann::json::parse(res->body.empty() ? "null" : res->body);
}

std::string DevService::issue_token(const nlohmann::json& account) {
  // A reply without "token" yields null here, and its conversion to a string throws.
  return hook("POST", "/_dev/token", account.is_null() ? nlohmann::json::object() : account)["token"];
}

int DevService::add_fault(const nlohmann::json& rule) { return hook("POST", "/_dev/faults", rule)["id"]; }
void DevService::clear_faults() { hook("DELETE", "/_dev/faults"); }
nlohmann::json DevService::faults() { return hook("GET", "/_dev/faults"); }
// Fetches the whole list on each call and returns JSON null when no rule has this id.
nlohmann::json DevService::fault(int id) {
  for (auto& rule : faults()) {
    if (rule["id"] == id) return rule;
  }
  return nullptr;
}

void DevService::remove_fault(int id) { hook("DELETE", "/_dev/faults/" + std::to_string(id)); }
int DevService::release_fault(int id) {
  return hook("POST", "/_dev/faults/" + std::to_string(id) + "/release")["released"];
}
int DevService::release_all_faults() { return hook("POST", "/_dev/faults/release")["released"]; }

namespace {

// Waits until the rule's count `key` reaches `n`.
bool wait_rule_count(DevService& svc, int id, const char* key, int n, std::chrono::milliseconds limit) {
  // Asks the service anew on each poll. A rule that is gone comes back as null and counts as not
  // reached. The test is >= because the count can pass n between polls, such as from 1 to 3 when n
  // is 2.
  return wait_for([&] {
    auto rule = svc.fault(id);
    return rule.is_object() && rule[key].get<int>() >= n;
  }, limit);
}

}  // namespace

bool DevService::wait_fired(int id, int n, std::chrono::milliseconds limit) {
  return wait_rule_count(*this, id, "fired", n, limit);
}

bool DevService::wait_holding(int id, int n, std::chrono::milliseconds limit) {
  return wait_rule_count(*this, id, "holding", n, limit);
}

// The action defaults to "delay" if the caller gave none, but untilReleased is overwritten in any
// case. The id is kept for the destructor.
HeldRequests::HeldRequests(DevService& svc, nlohmann::json rule) : svc_(svc) {
  if (!rule.contains("action")) rule["action"] = "delay";
  rule["untilReleased"] = true;
  id_ = svc_.add_fault(rule);
}

// Exceptions end here because one leaving a destructor would terminate the test program.
HeldRequests::~HeldRequests() {
  try {
    svc_.remove_fault(id_);
  } catch (const std::exception&) {
    // Already gone (the faults were cleared) or the service has ended: nothing is held.
  }
}

nlohmann::json DevService::requests() { return hook("GET", "/_dev/requests"); }
void DevService::clear_requests() { hook("DELETE", "/_dev/requests"); }
int DevService::connection_count() { return hook("GET", "/_dev/connections")["count"]; }
nlohmann::json DevService::session(const std::string& id) { return hook("GET", "/_dev/sessions/" + id); }
nlohmann::json DevService::transfer(const std::string& id) { return hook("GET", "/_dev/transfers/" + id); }

std::string DevService::file_bytes(const std::string& session_id) {
  // A missing "file" key and an empty one both give "", and so the same error below.
  std::string path = session(session_id).value("file", "");
  if (path.empty()) throw std::runtime_error("session " + session_id + " has no assembled file");
  return read_file(local_path(path));
}

std::string DevService::file_sha256(const std::string& session_id) { return sha256_hex(file_bytes(session_id)); }

nlohmann::json DevService::approve(int port, const std::string& state) {
  return hook("POST", "/_dev/approve", {{"port", port}, {"state", state}});
}

}  // namespace norv::test
