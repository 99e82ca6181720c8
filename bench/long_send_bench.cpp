// A long send: one sparse file (20 GiB by default) sent whole by the engine
// (transfer, session, every part, completion, link) to the development
// service, with this process's resident memory sampled every half second.
// Prints the samples' course by tenths of the file and their smallest,
// median and largest values; resident memory should stay flat.
//
// The file is all zeros, so the service's stored parts and assembled file are
// too: a watcher punches holes in them while the send runs, and the disk never
// holds more than a few of their GiB at once.
//
//   long_send_bench [GiB=20] [part MiB=8]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api.hpp"
#include "devservice.hpp"
#include "base/files.hpp"
#include "test_support.hpp"
#include "send/uploader.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Frees the blocks of every large file below `dir`; their content is zeros, which a hole reads back as.
void punch_all(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->file_size(ec) < (1u << 20)) continue;
    int fd = ::open(it->path().c_str(), O_WRONLY);
    if (fd < 0) continue;
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(it->file_size(ec)));
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t gib = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 20;
  const std::int64_t part_mib = argc > 2 ? std::max(5LL, std::atoll(argv[2])) : 8;
  const std::int64_t size = gib * 1024 * 1024 * 1024;

  norv::test::DevServiceOptions service_options;
  service_options.part_size = static_cast<std::uint64_t>(part_mib) * 1024 * 1024;
  norv::test::DevService svc(service_options);
  norv::test::TempDir work;
  const fs::path source = work.path() / "long.bin";
  { std::ofstream create(source, std::ios::binary | std::ios::trunc); }
  fs::resize_file(source, static_cast<std::uintmax_t>(size));

  norv::Delivery delivery;
  delivery.workspace_id = "ws-main";
  delivery.files.push_back(std::make_shared<const norv::LocalFile>(norv::collect({source.string()}).files.at(0)));

  auto client = std::make_shared<norv::ApiClient>(svc.url(), svc.issue_token());
  norv::Uploader uploader(client, std::make_shared<norv::Event>());

  std::atomic<std::int64_t> done{0};
  struct Sample {
    double seconds;
    std::int64_t done;
    long rss;
  };
  std::vector<Sample> samples;
  std::mutex samples_lock;
  norv::Event stop;
  const auto t0 = SteadyClock::now();
  std::thread sampler([&] {
    int tick = 0;
    std::int64_t reported_gib = 0;
    do {
      std::lock_guard lock(samples_lock);
      samples.push_back({std::chrono::duration<double>(SteadyClock::now() - t0).count(), done.load(), rss_kib()});
      // A line per GiB on the error stream, so that a run cut short still leaves its course.
      if (samples.back().done >= (reported_gib + 1) << 30) {
        reported_gib = samples.back().done >> 30;
        std::fprintf(stderr, "%lld GiB sent, %.0f s, RSS %.1f MiB\n", static_cast<long long>(reported_gib),
                     samples.back().seconds, samples.back().rss / 1024.0);
      }
      if (++tick % 2 == 0) punch_all(svc.data_dir());
    } while (!stop.wait_for(std::chrono::milliseconds(500)));
  });

  const long before = rss_kib();
  std::string outcome;
  try {
    auto url = uploader.run(delivery, [&](std::int64_t d, std::int64_t, const std::string&) { done = d; });
    outcome = url ? "link made" : "no link";
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
  }
  stop.set();
  sampler.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();

  std::printf("long send: %lld GiB in parts of %lld MiB, %s, %.0f s (%.1f MiB/s)\n", static_cast<long long>(gib),
              static_cast<long long>(part_mib), outcome.c_str(), seconds, static_cast<double>(size) / MIB / seconds);
  std::printf("resident memory before the send: %.1f MiB\n", before / 1024.0);
  std::printf("%8s %10s %12s\n", "done", "seconds", "RSS MiB");
  std::vector<long> rss;
  std::size_t next = 0;
  for (const auto& s : samples) {
    rss.push_back(s.rss);
    if (s.done >= static_cast<std::int64_t>(next) * size / 10 && next <= 10) {
      std::printf("%7.0f%% %10.1f %12.1f\n", 100.0 * static_cast<double>(s.done) / static_cast<double>(size), s.seconds,
                  s.rss / 1024.0);
      ++next;
    }
  }
  std::sort(rss.begin(), rss.end());
  if (!rss.empty()) {
    std::printf("RSS over %zu samples: smallest %.1f MiB, median %.1f MiB, largest %.1f MiB\n", rss.size(),
                rss.front() / 1024.0, rss[rss.size() / 2] / 1024.0, rss.back() / 1024.0);
  }
  fs::remove(source);
  return outcome == "link made" ? 0 : 1;
}
