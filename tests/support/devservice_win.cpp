// Windows under Wine: the development service is a Linux program, started
// and stopped for each test by the broker that runs natively beside Wine
// (tests/integration/devservice_broker.cpp); its address comes in
// NORV_DEVSERVICE_BROKER. Wine shows the Linux file system as drive Z:.
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devservice.hpp"

namespace norv::test {

namespace {

std::string broker_url() {
  const char* url = std::getenv("NORV_DEVSERVICE_BROKER");
  if (!url || !*url) throw std::runtime_error("NORV_DEVSERVICE_BROKER is not set: scripts/test-windows starts the broker");
  return url;
}

// A path of this process as the Linux service sees it: only drive Z: is shared.
std::string service_side(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  if (text.size() < 3 || (text[0] != 'Z' && text[0] != 'z') || text[1] != ':') {
    throw std::runtime_error("the development service cannot see " + text);
  }
  return text.substr(2);
}

nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client cli(broker_url());
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(60, 0);
  auto res = method == "DELETE" ? cli.Delete(path) : cli.Post(path, body.dump(), "application/json");
  if (!res) throw std::runtime_error("broker " + path + " failed: " + httplib::to_string(res.error()));
  if (res->status >= 400) throw std::runtime_error("broker " + path + " answered " + std::to_string(res->status) + ": " + res->body);
  return nlohmann::json::parse(res->body.empty() ? "null" : res->body);
}

}  // namespace

DevService::DevService(DevServiceOptions options) {
  nlohmann::json request = {{"part_size", options.part_size},
                            {"sign_ttl_seconds", options.sign_ttl_seconds},
                            {"extra_args", options.extra_args}};
  if (!options.releases.empty()) request["releases"] = service_side(options.releases);
  if (!options.tls_cert.empty()) {
    request["tls_cert"] = service_side(options.tls_cert);
    request["tls_key"] = service_side(options.tls_key);
  }
  auto started = call("POST", "/services", request);
  broker_id_ = started.at("id").get<std::string>();
  url_ = started.at("url").get<std::string>();
  control_url_ = started.at("control_url").get<std::string>();
  pid_ = started.at("pid").get<int>();
  data_dir_ = local_path(started.at("data_dir").get<std::string>());
}

DevService::~DevService() {
  try {
    std::string report = stop();
    if (!report.empty()) ADD_FAILURE() << "the development service reported:\n" << report;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string DevService::stop() {
  if (broker_id_.empty()) return {};
  std::string id = std::exchange(broker_id_, {});
  pid_ = -1;
  return call("DELETE", "/services/" + id, nullptr).value("report", "");
}

std::filesystem::path DevService::local_path(const std::string& service_path) {
  if (service_path.empty() || service_path.front() != '/') return service_path;
  return std::filesystem::path("Z:" + service_path).make_preferred();
}

}  // namespace norv::test
