// The development service: a loopback stand-in for the Norvane service and its storage.
//
//   norvane-devservice --port N --data DIR [--releases DIR] [--part-size BYTES]
//                      [--seed N] [--tls-cert PEM --tls-key PEM] [--sign-ttl SECONDS]
//                      [--keepalive-ms MS]
//
// Prints its base URL as the first line of stdout and, as the second, a plain-HTTP
// control address that serves only the /_dev/ hooks (also served on the base URL).
#include "service.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using devsvc::Context;
using devsvc::Options;

// Threads of the service's listener: every connection, idle kept-alive ones and
// held ones (delay, delay_reply, stall) included, keeps one while it lasts, so a
// test's held requests must not use them all. (httplib's own default, fixed when
// the distribution built the library, is 8 on a machine of two cores.)
constexpr std::size_t SERVICE_THREADS = 64;

// Counts accepted connections: the server hands every accepted socket to its task queue.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<std::uint64_t>& counter) : pool_(threads), counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    ++counter_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t>& counter_;
};

int usage(const std::string& why) {
  std::cerr << "norvane-devservice: " << why << "\n"
            << "usage: norvane-devservice --port N --data DIR [--releases DIR] [--part-size BYTES]\n"
            << "       [--seed N] [--sign-ttl SECONDS] [--tls-cert PEM --tls-key PEM] [--keepalive-ms MS]\n";
  return 2;
}

void configure(httplib::Server& svr) {
  // A reply's head and body are written apart: without this, the body waits
  // for the client's delayed acknowledgement of the head (some 40 ms on
  // loopback), as no real service's reply does.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(10000);
  svr.set_keep_alive_timeout(30);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
}

// SIGTERM and SIGINT end the service: held requests are let go, the listeners
// stop taking connections, and the process ends without waiting for kept-alive
// connections to time out.
void end_on_signal(Context& ctx, httplib::Server& svr, httplib::Server& control, const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
  ctx.stopping = true;
  svr.stop();
  control.stop();
  for (int i = 0; i < 40 && ctx.holding > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked in every thread made from here on; end_on_signal takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Options opt;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
        return argv[++i];
      };
      if (arg == "--port") opt.port = std::stoi(value());
      else if (arg == "--data") opt.data = value();
      else if (arg == "--releases") opt.releases = value();
      else if (arg == "--part-size") opt.part_size = std::stoull(value());
      else if (arg == "--seed") opt.seed = std::stoull(value());
      else if (arg == "--sign-ttl") opt.sign_ttl_seconds = std::stoi(value());
      else if (arg == "--keepalive-ms") opt.keepalive_ms = std::stoi(value());
      else if (arg == "--tls-cert") opt.tls_cert = value();
      else if (arg == "--tls-key") opt.tls_key = value();
      else throw std::invalid_argument("unknown argument " + arg);
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (opt.data.empty()) return usage("--data is required");
  if (opt.part_size < 1) return usage("--part-size must be positive");
  if (opt.keepalive_ms < 1) return usage("--keepalive-ms must be positive");
  if (opt.tls_cert.empty() != opt.tls_key.empty()) return usage("--tls-cert and --tls-key go together");
  std::filesystem::create_directories(opt.data);

  auto ctx = std::make_unique<Context>(opt);
  devsvc::seed(*ctx);
  bool tls = !opt.tls_cert.empty();

  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    svr = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(), opt.tls_key.c_str());
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  if (!svr->is_valid()) {
    std::cerr << "norvane-devservice: cannot set up the server (certificate or key unreadable?)\n";
    return 1;
  }
  svr->new_task_queue = [&ctx] {
    return std::make_unique<CountingPool>(SERVICE_THREADS, ctx->connections).release();
  };
  configure(*svr);
  devsvc::install_hooks(*svr, *ctx);
  devsvc::install_account_routes(*svr, *ctx);
  devsvc::install_approve_hook(*svr, *ctx);
  devsvc::install_transfer_routes(*svr, *ctx);
  if (!opt.releases.empty()) {
    if (!std::filesystem::is_directory(opt.releases)) {
      std::cerr << "norvane-devservice: cannot serve " << opt.releases << "\n";
      return 1;
    }
    devsvc::install_release_routes(*svr, *ctx);
  }

  int port = opt.port == 0 ? svr->bind_to_any_port(opt.host) : (svr->bind_to_port(opt.host, opt.port) ? opt.port : -1);
  if (port <= 0) {
    std::cerr << "norvane-devservice: cannot bind " << opt.host << ":" << opt.port << "\n";
    return 1;
  }
  ctx->base_url = std::string(tls ? "https://" : "http://") + opt.host + ":" + std::to_string(port);

  // A plain control listener carries the hooks, so tests need no TLS client for them
  // and their calls never count among the service's connections.
  auto control = std::make_unique<httplib::Server>();
  devsvc::install_hooks(*control, *ctx);
  devsvc::install_approve_hook(*control, *ctx);
  int cport = control->bind_to_any_port(opt.host);
  if (cport <= 0) return 1;
  std::cout << ctx->base_url << "\n" << "http://" << opt.host << ":" << cport << std::endl;
  std::thread control_thread([&control] { control->listen_after_bind(); });
  std::thread([&] { end_on_signal(*ctx, *svr, *control, signals); }).detach();
  bool ok = svr->listen_after_bind();
  // After a signal, end_on_signal ends the process; returning would destroy what it uses.
  while (ctx->stopping) std::this_thread::sleep_for(std::chrono::seconds(1));
  control->stop();
  control_thread.join();
  return ok ? 0 : 1;
}
