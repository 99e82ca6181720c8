// Starts and stops development services for tests that cannot start a Linux
// program themselves: the Windows tests under Wine. Runs natively on
// loopback, prints its address on the first line, and serves until stdin
// closes or it is ended:
//
//   POST   /services        {"part_size","sign_ttl_seconds","extra_args",
//                            "releases","tls_cert","tls_key"} (all optional)
//                            -> {"id","url","control_url","pid","data_dir"}
//   DELETE /services/{id}   -> {"report"}: what a sanitizer reported, if anything
//
// Each service is a test::DevService of its own, with a fresh data folder.

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devservice.hpp"

namespace {

using norv::test::DevService;
using norv::test::DevServiceOptions;

DevServiceOptions options_from(const nlohmann::json& body) {
  DevServiceOptions o;
  o.part_size = body.value("part_size", o.part_size);
  o.sign_ttl_seconds = body.value("sign_ttl_seconds", 0);
  o.extra_args = body.value("extra_args", std::vector<std::string>{});
  o.releases = body.value("releases", "");
  o.tls_cert = body.value("tls_cert", "");
  o.tls_key = body.value("tls_key", "");
  return o;
}

}  // namespace

int main() {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<DevService>> services;
  int next_id = 1;

  httplib::Server server;
  server.Post("/services", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      auto service = std::make_unique<DevService>(options_from(nlohmann::json::parse(req.body)));
      nlohmann::json answer = {{"url", service->url()},
                               {"control_url", service->control_url()},
                               {"pid", service->pid()},
                               {"data_dir", service->data_dir().string()}};
      std::lock_guard lock(mutex);
      answer["id"] = std::to_string(next_id++);
      services.emplace(answer["id"].get<std::string>(), std::move(service));
      res.set_content(answer.dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
  });
  server.Delete(R"(/services/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_ptr<DevService> service;
    {
      std::lock_guard lock(mutex);
      auto it = services.find(req.matches[1]);
      if (it == services.end()) {
        res.status = 404;
        return;
      }
      service = std::move(it->second);
      services.erase(it);
    }
    nlohmann::json answer = {{"report", service->stop()}};
    res.set_content(answer.dump(), "application/json");
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "devservice_broker: no loopback port\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:" << port << std::endl;
  std::thread until_stdin_closes([&server] {
    while (std::getchar() != EOF) {
    }
    server.stop();
  });
  until_stdin_closes.detach();
  server.listen_after_bind();
  std::lock_guard lock(mutex);
  services.clear();
  return 0;
}
