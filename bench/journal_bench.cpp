// Reading back the journal of a send of many files, as the first screen
// after a sign-in does before it offers the send again: the file read and
// its parse, for 1 000 to 100 000 files (or the counts given), each file with
// an opened session and a few stored parts. Prints the time per run and per
// file; a cost that grows with the square of the files shows as a per-file
// figure that grows with the count.
//
//   journal_bench [FILES...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "send/journal.hpp"

namespace fs = std::filesystem;
using namespace norv;

namespace {

Delivery delivery_of(int files) {
  Delivery d;
  d.workspace_id = "ws-bench";
  d.days = 7;
  d.transfer_id = "tr-bench";
  char id[40];
  for (int i = 0; i < files; ++i) {
    std::snprintf(id, sizeof id, "%032x", i + 1);
    LocalFile f{"/home/user/archive/folder " + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".bin",
                "file " + std::to_string(i) + ".bin",
                3 * 5 * 1024 * 1024 + i,
                1.7e9 + i,
                id,
                {}};
    d.files.push_back(std::make_shared<const LocalFile>(std::move(f)));
    d.sessions[id] = OpenedSession{"session-" + std::to_string(i), std::string(64, 'a')};
    if (i % 2 == 0) {
      d.uploaded.insert(id);
    } else {
      d.stored[id] = {{1, "\"etag-1\""}, {2, "\"etag-2\""}};
    }
  }
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};

  const fs::path dir = fs::temp_directory_path() / ("journal_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const JournalOwner owner{"https://svc.example", "user@example.com"};

  std::printf("%8s %10s %10s %12s %12s\n", "files", "size MiB", "write s", "read s", "read µs/file");
  for (int files : counts) {
    const Delivery d = delivery_of(files);
    JournalFile journal(dir);
    auto start = std::chrono::steady_clock::now();
    journal.write(d, owner);
    const double wrote = seconds_since(start);

    // The best of three reads: the file is in the page cache after the first.
    double best = 1e9;
    std::size_t read_files = 0;
    for (int run = 0; run < 3; ++run) {
      start = std::chrono::steady_clock::now();
      auto text = journal.read();
      const Journal back = parse_journal(*text);
      const double took = seconds_since(start);
      read_files = back.delivery.files.size();
      if (took < best) best = took;
    }
    if (read_files != static_cast<std::size_t>(files)) {
      std::fprintf(stderr, "read back %zu files of %d\n", read_files, files);
      return 1;
    }
    std::printf("%8d %10.1f %10.3f %12.3f %12.2f\n", files,
                static_cast<double>(fs::file_size(journal.path())) / (1 << 20), wrote, best, best * 1e6 / files);
    journal.remove();
  }
  fs::remove_all(dir);
  return 0;
}
