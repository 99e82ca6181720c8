// A secondary launch that hands two paths to a running primary, next to the
// exec of a trivial program (/bin/true). Both are started and waited for the
// same way; the figures are medians over interleaved runs.
//
//   build/release/bench/launch_bench [runs] [program]
//
// `program` (default: the probe built beside this bench) is any build of the
// executable made with NORV_HANDOFF_PORT=48739, such as an older tree's
// norvane_launch_probe, to compare two builds on one machine.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/instance.hpp"

extern char** environ;

namespace {

// Wall time of one start-to-exit of argv, in milliseconds; negative on failure.
double run_once(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string program = argc > 2 ? argv[2] : NORV_LAUNCH_PROBE;
  auto listener = norv::become_primary(NORV_PROBE_PORT);
  if (!listener) {
    std::fprintf(stderr, "port %d is taken; cannot stand in for the primary\n", NORV_PROBE_PORT);
    return 1;
  }
  std::atomic<int> received{0};
  norv::serve(*listener, [&](const std::vector<std::string>& paths) {
    if (paths.size() == 2) ++received;
  });

  std::vector<double> launch, trivial;
  for (int i = 0; i < runs; ++i) {
    double t = run_once({"/bin/true"});
    double l = run_once({program, "--send", "/tmp/a.txt", "/tmp/b.txt"});
    if (t < 0 || l < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    trivial.push_back(t);
    launch.push_back(l);
  }
  double ml = median(launch), mt = median(trivial);
  std::printf("runs: %d (hand-offs received: %d)\n", runs, received.load());
  std::printf("%-40s %10s\n", "", "median ms");
  std::printf("%-40s %10.3f\n", "secondary launch, 2 paths handed over", ml);
  std::printf("%-40s %10.3f\n", "trivial program (/bin/true)", mt);
  std::printf("ratio: %.2fx (target: within 2x)\n", mt > 0 ? ml / mt : 0.0);
  return 0;
}
