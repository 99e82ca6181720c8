// Downloads one large installer from the development service through the
// updater's download (the shared HTTP client, SHA-256 while writing, the size
// limit while data arrives) and prints its throughput next to the program's
// peak resident memory above idle, which stays far below the installer's size
// because it is streamed to disk and never held whole.
//
//   update_download_bench [MiB=512] [folder=/tmp]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "service/crypto.hpp"
#include "devservice.hpp"
#include "service/net.hpp"
#include "update/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::uint64_t mib = 1024 * 1024;
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * mib + 4321;
  const fs::path folder = argc > 2 ? argv[2] : "/tmp";
  norv::test::TempDir releases;
  const fs::path installer = releases.path() / "Norvane-Setup.exe";

  // The installer, written and hashed once in 1 MiB pieces.
  norv::crypto::Sha256 digest;
  {
    std::ofstream out(installer, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(mib / 8);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& v : block) v = gen();
      auto n = std::min<std::uint64_t>(mib, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      digest.update(block.data(), n);
      written += n;
    }
  }
  norv::test::DevServiceOptions options;
  options.releases = releases.path();
  norv::test::DevService service(options);
  norv::Release release{"9.9.9", "0.0", "", service.url() + "/desktop-apps/Norvane-Setup.exe", digest.hex(),
                        static_cast<std::int64_t>(size)};

  auto session = norv::net::new_session();
  const fs::path target = folder / "norv-update-bench";
  long idle = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the present size
  auto start = Clock::now();
  auto file = norv::download(*session, release, target, [](std::int64_t, std::int64_t) {});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = status_kib("VmHWM:");
  std::printf("installer        %.1f MiB\n", static_cast<double>(size) / mib);
  std::printf("download         %.2f s, %.1f MiB/s (SHA-256 and size checked while writing)\n", seconds,
              static_cast<double>(size) / mib / seconds);
  std::printf("peak memory      %.1f MiB above idle (VmHWM %ld KiB, VmRSS before %ld KiB)\n",
              static_cast<double>(peak - idle) / 1024.0, peak, idle);
  std::error_code ec;
  fs::remove_all(target, ec);
  (void)file;
  return 0;
}
