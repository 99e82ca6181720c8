// How fast reset() ends a running send, in each phase where a send can wait:
// a sign call, a PUT in the middle of its body, a PUT waiting for its reply,
// a back-off wait and a verification call. Each phase is held by a fault of
// the development service that would last a minute; the bench measures, from
// the moment reset() is called, when it returns (the window shows the file
// selection), when the send's worker has ended, and when a new start() has
// launched the next run. Prints the median and the largest of each.
//
//   stop_bench [runs per phase=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "devservice.hpp"
#include "fake_window.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace {

using norv::Json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t PART = 5 * 1024 * 1024;  // larger than the socket buffers
constexpr int HOLD_MS = 60'000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Polls `done` every 100 µs; false after 30 s.
bool poll(const std::function<bool()>& done) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

struct Figures {
  std::vector<double> reset_ms, worker_ms, relaunch_ms;
};

std::string summary(std::vector<double> v) {
  if (v.empty()) return "       -";
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%8.2f %8.2f", v[v.size() / 2], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  norv::test::DevServiceOptions service_options;
  service_options.part_size = PART;
  norv::test::DevService svc(service_options);
  norv::test::TempDir home, files;
  const std::string token = svc.issue_token();

  const Json put{{"method", "PUT"}, {"path", "^/storage/"}};
  auto with = [](Json rule, const Json& more) {
    rule.update(more);
    return rule;
  };
  struct Phase {
    const char* name;
    Json fault;
  } phases[] = {
      {"signing", {{"method", "POST"}, {"path", "/parts/sign$"}, {"action", "delay"}, {"delayMs", HOLD_MS}}},
      {"PUT mid-body", with(put, {{"action", "stall"}, {"bytes", 0}, {"delayMs", HOLD_MS}})},
      {"PUT awaiting reply", with(put, {{"action", "delay_reply"}, {"delayMs", HOLD_MS}})},
      {"back-off wait", with(put, {{"action", "status"}, {"status", 500}, {"count", -1}})},
      {"verification", {{"method", "POST"}, {"path", "/parts/complete$"}, {"action", "delay"}, {"delayMs", HOLD_MS}}},
  };

  std::printf("%-20s %17s %17s %17s   (ms: median, largest of %d runs)\n", "phase", "reset() returns",
              "worker ended", "new run launched", runs);
  int serial = 0;
  for (const auto& phase : phases) {
    Figures f;
    for (int run = 0; run < runs; ++run) {
      norv::ControllerOptions o = norv::test::signed_in_controller_options(home.path(), svc.url(), token);
      o.uploader.jitter = [] { return 60.0; };  // a back-off of a minute; every other wait as in production
      auto controller = std::make_shared<norv::Controller>(std::move(o));
      controller->attach([](const Json&) {});

      svc.clear_faults();
      svc.add_fault(phase.fault);
      auto ready = [&](const std::string& name, std::int64_t size) {
        controller->add_paths({files.write(name, std::string(static_cast<std::size_t>(size), 's')).string()});
        controller->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
      };
      ready("big-" + std::to_string(++serial) + ".bin", 2 * PART + 12345);
      controller->start();
      // In the phase: its fault fired and the progress has not moved for half a second.
      bool in_phase = poll([&] { return svc.faults()[0]["fired"].get<int>() >= 1; });
      Json last = controller->snapshot()["progress"];
      auto still_since = Clock::now();
      in_phase = in_phase && poll([&] {
                   Json now = controller->snapshot()["progress"];
                   if (now != last) {
                     last = now;
                     still_since = Clock::now();
                   }
                   return Clock::now() - still_since >= std::chrono::milliseconds(500);
                 });
      if (!in_phase) {
        std::fprintf(stderr, "%s: the send never reached the phase\n", phase.name);
        return 1;
      }

      auto t0 = Clock::now();
      controller->reset();
      f.reset_ms.push_back(ms_since(t0));
      if (!poll([&] { return !controller->is_uploading(); })) {
        std::fprintf(stderr, "%s: the send did not stop\n", phase.name);
        return 1;
      }
      f.worker_ms.push_back(ms_since(t0));
      svc.clear_faults();
      ready("next-" + std::to_string(serial) + ".txt", 100);
      controller->start();
      if (controller->is_uploading()) f.relaunch_ms.push_back(ms_since(t0));
      poll([&] { return !controller->is_uploading(); });  // the small send finishes before the next run
    }
    std::printf("%-20s %17s %17s %17s\n", phase.name, summary(f.reset_ms).c_str(), summary(f.worker_ms).c_str(),
                summary(f.relaunch_ms).c_str());
  }
  return 0;
}
