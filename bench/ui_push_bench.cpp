// The cost of one snapshot on its way to the page, and how many of a burst
// of pushes a slow page actually receives. Prints its figures.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ui_push.hpp"

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A state the size of a busy window: 200 files, 100 recipients, Turkish text.
Json big_state() {
  Json files = Json::array();
  for (int i = 0; i < 200; ++i) {
    files.push_back({{"id", std::string(32, 'a')}, {"name", "belge-" + std::to_string(i) + "-çalışma.pdf"},
                     {"size", "1.5 MB"}});
  }
  Json recipients = Json::array();
  for (int i = 0; i < 100; ++i) recipients.push_back({{"key", "USER:" + std::to_string(i)}, {"label", "Ayşe Öztürk"}});
  return {{"screen", "uploading"}, {"files", files}, {"recipients", recipients},
          {"progress", {{"percent", 42}, {"done", "1.2 GB"}, {"total", "3 GB"}, {"name", "belge.pdf"}}},
          {"error", "Yükleme sürüyor"}};
}

}  // namespace

int main() {
  const Json state = big_state();
  constexpr int rounds = 2000;

  auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    Json copy = state;  // the render's deep copy
    bytes += norv::render_script(copy).size();
  }
  double per = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  std::printf("snapshot copy + script: %.1f us per render (%zu bytes of script)\n", per, bytes / rounds);

  // A page that takes 2 ms per script, fed 5000 pushes as fast as possible.
  std::atomic<int> sent{0};
  norv::UiPusher pusher([&](const Json& s) {
    (void)norv::render_script(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++sent;
  });
  constexpr int pushes = 5000;
  t0 = Clock::now();
  for (int i = 0; i < pushes; ++i) pusher.push(state);
  double push_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / pushes;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pusher.close();
  std::printf("push: %.2f us each; %d pushes reached a 2 ms page as %d sends\n", push_us, pushes, sent.load());
  return 0;
}
