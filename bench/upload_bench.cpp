// Part transfer throughput: the engine against the curl command-line tool,
// both sending the same file's parts to the same storage of a running
// development service. Prints throughputs, their ratio, the engine's peak
// resident memory above idle and its CPU seconds per GiB, per file size.
//
//   upload_bench --url http://127.0.0.1:PORT --token TOKEN [--sizes 256,2048] [--dir /tmp]
//
// bench/upload_bench.sh starts the service and runs this.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api.hpp"
#include "files.hpp"
#include "uploader.hpp"

namespace fs = std::filesystem;
using namespace norv;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A zero-filled file of `size` bytes without using disk space.
void sparse_file(const fs::path& path, std::int64_t size) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

struct Session {
  std::string transfer, id;
  std::int64_t part_size;
  int part_count;
};

Session open_session(ApiClient& api, const LocalFile& file) {
  RequestOptions t;
  t.headers["Idempotency-Key"] = idempotency_key();
  t.json = Json{{"title", file.name}, {"quickSend", true}, {"retentionExpiresAt", nullptr}};
  std::string transfer = api.post("/api/v1/workspaces/ws-main/transfers", t)->at("transfer").at("id");
  RequestOptions s;
  s.headers["Idempotency-Key"] = "desktop-" + file.id;
  s.json = Json{{"name", file.name},
                {"sizeBytes", file.size},
                {"lastModified", iso(file.modified)},
                {"fingerprint", Json{{"algorithm", FINGERPRINT_ALGORITHM}, {"value", fingerprint(file.path, file.size)}}}};
  std::string id = api.post("/api/v1/workspaces/ws-main/transfers/" + transfer + "/upload-sessions", s)
                       ->at("session").at("id");
  auto detail = api.get("/api/v1/workspaces/ws-main/upload-sessions/" + id)->at("session");
  return {transfer, id, detail.at("partSizeBytes").get<std::int64_t>(), detail.at("partCount").get<int>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, token, dir = fs::temp_directory_path().string();
  std::vector<std::int64_t> sizes_mib = {256, 2048};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--url") url = value;
    else if (key == "--token") token = value;
    else if (key == "--dir") dir = value;
    else if (key == "--sizes") {
      sizes_mib.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) sizes_mib.push_back(std::stoll(item));
    }
  }
  if (url.empty() || token.empty()) {
    std::cerr << "usage: upload_bench --url URL --token TOKEN [--sizes 256,2048] [--dir DIR]\n";
    return 2;
  }
  fs::path work = fs::path(dir) / ("norv-upload-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  auto api = std::make_shared<ApiClient>(url, token);

  std::printf("%10s %14s %14s %8s %16s %12s\n", "size", "engine MiB/s", "curl MiB/s", "ratio", "peak RSS+ MiB",
              "CPU s/GiB");
  for (std::int64_t mib : sizes_mib) {
    const std::int64_t size = mib * 1024 * 1024;
    fs::path source = work / ("source-" + std::to_string(mib) + ".bin");
    sparse_file(source, size);

    // --- the engine: the part transfer of one session, four parts in flight
    LocalFile file = collect({source.string()}).files.at(0);  // its record as the file list makes it
    Session engine_session = open_session(*api, file);
    FileState state;
    state.workspace_id = "ws-main";
    state.session_id = engine_session.id;
    state.file = std::make_shared<const LocalFile>(file);
    state.part_size = engine_session.part_size;
    state.part_count = engine_session.part_count;
    Progress progress(size, nullptr);
    Uploader uploader(api, std::make_shared<Event>());

    { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak at the current size
    long idle_kib = status_kib("VmRSS:");
    double cpu0 = cpu_seconds(), t0 = now();
    uploader.upload_missing_parts(state, progress);
    double engine_seconds = now() - t0, engine_cpu = cpu_seconds() - cpu0;
    long peak_kib = status_kib("VmHWM:");
    try {
      // Assembly with the integrity check; a large file may outlast the client's 30 s time-out.
      RequestOptions complete;
      complete.timeout = 600;
      api->post("/api/v1/workspaces/ws-main/upload-sessions/" + engine_session.id + "/complete", complete);
    } catch (const ApiError& e) {
      std::cerr << "completing the engine's session failed: " << e.code << "\n";
    }

    // --- curl: the same parts of a second session, four at a time, from part files of the same bytes
    LocalFile again = collect({source.string()}).files.at(0);
    Session curl_session = open_session(*api, again);
    std::vector<std::string> addresses;
    for (int first = 1; first <= curl_session.part_count; first += SIGN_BATCH) {
      Json numbers = Json::array();
      for (int n = first; n < first + SIGN_BATCH && n <= curl_session.part_count; ++n) numbers.push_back(n);
      RequestOptions sign;
      sign.json = Json{{"partNumbers", numbers}};
      auto reply = api->post("/api/v1/workspaces/ws-main/upload-sessions/" + curl_session.id + "/parts/sign", sign);
      for (const auto& p : reply->at("parts")) addresses.push_back(absolute_part_url(url, p.at("url").get<std::string>()));
    }
    fs::path config = work / "curl.cfg";
    {
      std::ofstream cfg(config);
      for (int n = 1; n <= curl_session.part_count; ++n) {
        std::int64_t bytes = std::min<std::int64_t>(curl_session.part_size, size - (n - 1) * curl_session.part_size);
        fs::path part = work / ("part-" + std::to_string(n));
        sparse_file(part, bytes);
        cfg << "upload-file = \"" << part.string() << "\"\nurl = \"" << addresses[static_cast<std::size_t>(n - 1)]
            << "\"\noutput = \"/dev/null\"\n";
      }
    }
    std::string command = "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 4 -K '" + config.string() + "'";
    double c0 = now();
    int rc = std::system(command.c_str());
    double curl_seconds = now() - c0;
    for (int n = 1; n <= curl_session.part_count; ++n) fs::remove(work / ("part-" + std::to_string(n)));
    if (rc != 0) std::cerr << "curl failed with status " << rc << "\n";

    double engine_rate = static_cast<double>(size) / MIB / engine_seconds;
    double curl_rate = static_cast<double>(size) / MIB / curl_seconds;
    std::printf("%6lld MiB %14.1f %14.1f %8.2f %16.1f %12.2f\n", static_cast<long long>(mib), engine_rate, curl_rate,
                engine_rate / curl_rate, static_cast<double>(peak_kib - idle_kib) / 1024.0,
                engine_cpu / (static_cast<double>(size) / (1024.0 * MIB)));
    std::fflush(stdout);
    fs::remove(source);
  }
  fs::remove_all(work);
  return 0;
}
