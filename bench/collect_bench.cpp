// collect over a tree of many files next to `find DIR -type f` over the same
// tree. The tree is made once (1-byte files, 100 per folder, two levels of
// folders) and kept for later runs; figures are medians of several runs.
//
//   build/dev/bench/collect_bench [files] [tree-folder] [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void make_tree(const fs::path& root, int files) {
  if (fs::exists(root / ".complete")) return;
  std::printf("making %d files under %s ...\n", files, root.c_str());
  std::fflush(stdout);
  const int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    int folder = i / per_folder;
    fs::path dir = root / ("d" + std::to_string(folder / 100)) / ("e" + std::to_string(folder % 100));
    if (i % per_folder == 0) fs::create_directories(dir);
    fs::path file = dir / ("f" + std::to_string(i % per_folder) + ".dat");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) {
      std::perror(file.c_str());
      std::exit(1);
    }
    close(fd);
  }
  fs::create_directories(root / ".complete");
}

// `find root -type f` reads folder listings only; with `with_status` it also
// prints each file's size and modification time, so it reads every file's
// status as collect must.
double time_find(const std::string& root, bool with_status) {
  std::vector<std::string> args = {"/usr/bin/find", root, "-type", "f"};
  if (with_status) {
    args.push_back("-printf");
    args.push_back("%s %T@\\n");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("norv-collect-bench-" + std::to_string(files));
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  make_tree(root, files);

  std::vector<double> collect_ms, find_ms, find_status_ms;
  std::size_t collected = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto result = norv::collect({root.string()});
    auto end = std::chrono::steady_clock::now();
    collected = result.files.size();
    collect_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    find_ms.push_back(time_find(root.string(), false));
    find_status_ms.push_back(time_find(root.string(), true));
  }
  double mc = median(collect_ms), mf = median(find_ms);
  std::printf("tree: %s, files collected: %zu, runs: %d\n", root.c_str(), collected, runs);
  std::printf("%-32s %10s\n", "", "median ms");
  std::printf("%-32s %10.1f\n", "collect", mc);
  double ms = median(find_status_ms);
  std::printf("%-32s %10.1f\n", "find -type f", mf);
  std::printf("%-32s %10.1f\n", "find -type f -printf '%s %T@'", ms);
  std::printf("ratio to find -type f: %.2fx (target: within 1.5x)\n", mf > 0 ? mc / mf : 0.0);
  std::printf("ratio to find reading each status: %.2fx\n", ms > 0 ? mc / ms : 0.0);
  return 0;
}
