// The terminal command `norvane send` as a script runs it.
//
//   cli_bench --program NORVANE [--runs N]
//       start-up to first request: the program is started with
//       NORV_TOKEN and a server address that leads to a listener of this
//       bench, which notes when the first byte of the first request arrives
//       and then closes the connection (the command ends with its network
//       status). Medians over 20 runs next to the whole run of
//       `norvane --version` (the program's start and exit alone).
//   cli_bench --program NORVANE --url URL --token TOKEN --dir DIR [--runs N]
//       also, against the development service: one file of 1 GiB (sparse,
//       made in DIR) and a folder of 200 files of 64 KiB, each sent by
//       `norvane send --quiet` from start to exit (sign-in check, workspace
//       check, transfer, parts, link); seconds and MiB/s.
//
// bench/cli_bench.sh runs it beside upload_bench (the engine alone and curl
// on the same parts). Nothing here asserts a time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/api.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Started {
  pid_t pid = -1;
  Clock::time_point at;
};

// Starts argv with exactly `env`, standard output and error to /dev/null.
Started start(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = argv_text, e = env_text;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Started s;
  s.at = Clock::now();
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

// The exit status; `cpu_ms` (when given) gets the child's user and system time.
int wait_exit(pid_t pid, double* cpu_ms = nullptr) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpu_ms) {
    *cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Milliseconds from the start to the first byte of the first request on
// `listener`, or a negative number when none came within 10 s.
double first_request(int listener, const Started& s) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  int conn = accept(listener, nullptr, nullptr);
  if (conn < 0) return -1;
  pollfd q{conn, POLLIN, 0};
  double at = -1;
  if (poll(&q, 1, 10000) == 1) at = ms_since(s.at);
  close(conn);
  return at;
}

void startup(const std::string& program, const fs::path& dir, int runs) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  fs::create_directories(dir / "home");
  std::ofstream(dir / "a.txt") << "abc";
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "NORV_SERVER_URL=" + url,
                                     "NORV_TOKEN=bench-token"};
  std::vector<double> first, whole, version, send_cpu, version_cpu;
  for (int i = 0; i < runs; ++i) {
    Started s = start({program, "send", "--quiet", (dir / "a.txt").string()}, env);
    double at = first_request(listener, s);
    double cpu = 0;
    wait_exit(s.pid, &cpu);
    whole.push_back(ms_since(s.at));
    send_cpu.push_back(cpu);
    if (at >= 0) first.push_back(at);
    Started v = start({program, "--version"}, env);
    wait_exit(v.pid, &cpu);
    version.push_back(ms_since(v.at));
    version_cpu.push_back(cpu);
  }
  close(listener);
  std::printf("start-up to first request (median of %d): %.1f ms wall\n", static_cast<int>(first.size()), median(first));
  std::printf("  the send that fails at its first request, start to exit: %.1f ms wall, %.1f ms CPU\n", median(whole),
              median(send_cpu));
  std::printf("  norvane --version, start to exit (the program's start alone): %.1f ms wall, %.1f ms CPU\n",
              median(version), median(version_cpu));
}

// A call to the development service's own hooks; the reply's body.
std::string hook(const std::string& url, const std::string& method, const std::string& path) {
  norv::ApiClient api(url, std::nullopt);
  norv::net::Request request;
  request.method = method;
  request.url = url + path;
  return api.http().perform(request).body;
}

// Seconds from the first part PUT's arrival to the last one's reply, and
// the seconds of the whole send as the service saw it (the first request's
// arrival to the last reply), from the service's records since they were cleared.
std::pair<double, double> put_span(const std::string& url) {
  auto records = nlohmann::json::parse(hook(url, "GET", "/_dev/requests"));
  double first_put = -1, last_put = 0, first = -1, last = 0;
  for (const auto& r : records) {
    if (!r.contains("arrivedUs")) continue;
    const double in = r["arrivedUs"].get<double>() / 1e6, out = r["repliedUs"].get<double>() / 1e6;
    if (first < 0 || in < first) first = in;
    last = std::max(last, out);
    if (r["method"] != "PUT" || r["path"].get<std::string>().rfind("/storage/", 0) != 0) continue;
    if (first_put < 0 || in < first_put) first_put = in;
    last_put = std::max(last_put, out);
  }
  return {last_put - first_put, last - first};
}

// Seconds of one `norvane send --quiet` of `paths`, start to exit; negative when it failed.
double send_seconds(const std::string& program, const std::vector<std::string>& env, const std::vector<std::string>& paths) {
  std::vector<std::string> argv{program, "send", "--quiet", "--workspace", "ws-main"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  Started s = start(argv, env);
  int status = wait_exit(s.pid);
  double seconds = ms_since(s.at) / 1000;
  return status == 0 ? seconds : -static_cast<double>(status);
}

void sends(const std::string& program, const std::string& url, const std::string& token, const fs::path& dir, int runs) {
  fs::create_directories(dir / "cli-home");
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + (dir / "cli-home").string(),
                                     "NORV_SERVER_URL=" + url, "NORV_TOKEN=" + token};
  const fs::path big = dir / "cli-1gib.bin";
  {
    std::ofstream out(big, std::ios::binary);
  }
  fs::resize_file(big, 1LL << 30);
  const fs::path many = dir / "cli-200";
  fs::create_directories(many);
  std::mt19937 gen(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(64 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
    std::ofstream(many / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  for (int run = 1; run <= runs; ++run) {
    hook(url, "DELETE", "/_dev/requests");
    double s = send_seconds(program, env, {big.string()});
    if (s < 0) {
      std::printf("1 GiB: the command failed with status %.0f\n", -s);
    } else {
      auto [puts, service] = put_span(url);
      std::printf("norvane send, 1 GiB, run %d: %.2f s start to exit (%.1f MiB/s); its parts %.2f s (%.1f MiB/s); "
                  "the service busy with it %.2f s (the rest: the file's assembly and check at the service)\n",
                  run, s, 1024 / s, puts, 1024 / puts, service);
    }
    s = send_seconds(program, env, {many.string()});
    if (s < 0) std::printf("200 files: the command failed with status %.0f\n", -s);
    else std::printf("norvane send, 200 files of 64 KiB, run %d: %.2f s, %.1f ms per file\n", run, s, s * 1000 / 200);
  }
  fs::remove(big);
  fs::remove_all(many);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, url, token;
  fs::path dir = fs::temp_directory_path();
  int runs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--program") program = value;
    else if (key == "--url") url = value;
    else if (key == "--token") token = value;
    else if (key == "--dir") dir = value;
    else if (key == "--runs") runs = std::atoi(value.c_str());
  }
  if (program.empty()) {
    std::fprintf(stderr, "usage: cli_bench --program NORVANE [--url URL --token TOKEN --dir DIR] [--runs N]\n");
    return 2;
  }
  startup(program, dir, 20);
  if (!url.empty()) sends(program, url, token, dir, runs > 0 ? runs : 1);
  return 0;
}
