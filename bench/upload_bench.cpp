// Part transfer throughput: the engine against the curl command-line tool,
// both sending the same file's parts to the same storage of a running
// development service, one after the other in the same run (the order
// alternating from run to run). Prints, per round-trip time, file size and
// run: both throughputs and their ratio; the engine's time split by what its
// four part slots did (PUTs, waits on signing, waits on verification, the
// rest); both sides' CPU seconds per GiB; and the engine's peak resident
// memory above idle.
//
//   upload_bench --url http://127.0.0.1:PORT --token TOKEN [--sizes 64,256,1024]
//                [--rtt 0,20,80] [--runs N] [--curl-calls] [--dir /tmp] [--service-data DIR]
//   upload_bench --url ... --token ... --files 200,1000 [--file-kib 64] [--rtt ...] [--runs N]
//                [--no-curl]
//   upload_bench --url ... --token ... --limit 5,20,80 [--sizes 256] [--rtt 0,20] [--runs N]
//
// --limit: the speed limit (MiB/s, as the window's "MB/sn"). The engine's part
// transfer alone, without a limit and then under each limit, one send's
// parts sharing one limit as a send's do; prints the achieved rate over the
// whole transfer, its ratio to the limit and the engine's CPU seconds per GiB;
// beside it curl sending the same parts four at a time under --limit-rate
// (a quarter of the limit each), its rate and CPU per GiB (not with --no-curl).
//
// --files: the many-files mode. N files of --file-kib KiB (0: one byte each)
// go through the whole send (Uploader::run: transfer, sessions, parts,
// verification, completion, publication, link) with the journal kept at
// every step as the window keeps it; beside it a shell script makes the same
// six requests per file with the curl command-line tool (session, its detail,
// sign, PUT, verify, complete), four files at a time (xargs -P4). Prints both
// times and their ratio, the journal's share of the engine's time, CPU
// milliseconds per file and the peak resident memory above idle.
//
// --rtt: for each value the service holds every reply (API and storage) that
// many milliseconds (its delay_reply fault on every request), as one round
// trip per request over a slow link would.
// --service-data: the service's data folder; each session's stored parts and
// assembled file are removed once measured (2 GiB a session soon fills a disk).
// --curl-calls: curl's time includes the sign calls before it (twenty parts a
// call) and the verification calls after it (eight parts a call), the calls
// that the engine's time includes; without it curl is timed alone.
//
// bench/upload_bench.sh starts the service and runs this. Built for Windows
// (bench/upload_bench.sh with NORV_WINE_BENCH runs it under Wine beside the native one), it
// times the engine alone: no curl program is run there.

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/api.hpp"
#include "base/files.hpp"
#include "service/net.hpp"
#include "send/journal.hpp"
#include "send/uploader.hpp"

namespace fs = std::filesystem;
using namespace norv;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

#if defined(_WIN32)
constexpr bool HAS_CURL = false;

long resident_kib() {
  PROCESS_MEMORY_COUNTERS c{};
  return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c) ? static_cast<long>(c.WorkingSetSize / 1024) : -1;
}
// Windows keeps one peak for the process's whole life: the peak of a run
// includes the runs before it.
long peak_kib() {
  PROCESS_MEMORY_COUNTERS c{};
  return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c) ? static_cast<long>(c.PeakWorkingSetSize / 1024)
                                                                  : -1;
}
void restart_peak() {}

double cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& f) {
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}
double children_cpu_seconds() { return 0; }
long process_id() { return static_cast<long>(GetCurrentProcessId()); }
#else
constexpr bool HAS_CURL = true;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}
long resident_kib() { return status_kib("VmRSS:"); }
long peak_kib() { return status_kib("VmHWM:"); }
void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again at the current size

double rusage_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_seconds() { return rusage_seconds(RUSAGE_SELF); }
double children_cpu_seconds() { return rusage_seconds(RUSAGE_CHILDREN); }
long process_id() { return static_cast<long>(getpid()); }
#endif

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

std::vector<std::int64_t> number_list(const std::string& text) {
  std::vector<std::int64_t> out;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoll(item));
  return out;
}

// A call of the service's /_dev/ hooks; the reply's body.
std::string hook(ApiClient& api, const std::string& method, const std::string& path, const Json& body = nullptr) {
  net::Request request;
  request.method = method;
  request.url = api.base_url() + path;
  if (!body.is_null()) {
    request.body = body.dump();
    request.has_body = true;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto reply = api.http().perform(request);
  if (reply.status >= 400) throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(reply.status));
  return reply.body;
}

// What the engine's CONCURRENCY part slots did over `seconds`, from the
// service's records of one session's requests: each slot either carries a
// PUT or waits; a waiting slot counts as waiting on signing while a sign call
// is under way, else on verification while one is, else as the rest
// (hand-over between parts, the start and the end of the file). In seconds of
// the whole, so the four add up to `seconds`.
struct Split {
  double puts = 0, signing = 0, verification = 0, rest = 0;
};

Split split_time(const Json& records, const std::string& session, double seconds) {
  enum Kind { PUT, SIGN, VERIFY };
  std::vector<std::pair<double, std::pair<int, Kind>>> edges;  // time, (+1/-1, kind)
  for (const auto& r : records) {
    if (!r.contains("arrivedUs")) continue;
    std::string path = r["path"];
    Kind kind;
    if (r["method"] == "PUT" && path.rfind("/storage/" + session + "/", 0) == 0) kind = PUT;
    else if (path.find("/upload-sessions/" + session + "/parts/sign") != std::string::npos) kind = SIGN;
    else if (path.find("/upload-sessions/" + session + "/parts/complete") != std::string::npos) kind = VERIFY;
    else continue;
    edges.push_back({r["arrivedUs"].get<double>() / 1e6, {+1, kind}});
    edges.push_back({r["repliedUs"].get<double>() / 1e6, {-1, kind}});
  }
  std::sort(edges.begin(), edges.end());
  Split split;
  int running[3] = {0, 0, 0};
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    running[edges[i].second.second] += edges[i].second.first;
    double span = edges[i + 1].first - edges[i].first;
    double busy = std::min(running[PUT], CONCURRENCY);
    double idle = CONCURRENCY - busy;
    split.puts += busy * span / CONCURRENCY;
    if (running[SIGN] > 0) split.signing += idle * span / CONCURRENCY;
    else if (running[VERIFY] > 0) split.verification += idle * span / CONCURRENCY;
  }
  split.rest = std::max(0.0, seconds - split.puts - split.signing - split.verification);
  return split;
}

struct Measure {
  double seconds = 0, cpu = 0;
  long peak_kib = 0;
  Split split;
};

// Removes what the service stored for `session`, when its folder is known.
void drop_stored(const fs::path& service_data, const std::string& session) {
  if (service_data.empty()) return;
  std::error_code ec;
  fs::remove_all(service_data / "sessions" / session, ec);
  fs::remove(service_data / "files" / session, ec);
}

Measure run_engine(const std::shared_ptr<ApiClient>& api, const fs::path& source, std::int64_t size,
                   const fs::path& service_data, double limit_mib = 0) {
  LocalFile file = collect({source.string()}).files.at(0);  // its record as the file list makes it
  Session session = open_session(*api, file);
  FileState state;
  state.workspace_id = "ws-main";
  state.session_id = session.id;
  state.file = std::make_shared<const LocalFile>(file);
  state.part_size = session.part_size;
  state.part_count = session.part_count;
  Progress progress(size, nullptr);
  UploaderOptions options;
  if (limit_mib > 0) {
    options.limit = std::make_shared<RateLimit>();
    options.limit->set_rate(limit_mib * MIB);
  }
  Uploader uploader(api, std::make_shared<Event>(), options);

  hook(*api, "DELETE", "/_dev/requests");
  restart_peak();
  Measure m;
  long idle_kib = resident_kib();
  double cpu0 = cpu_seconds(), t0 = now();
  uploader.upload_missing_parts(state, progress);
  m.seconds = now() - t0;
  m.cpu = cpu_seconds() - cpu0;
  m.peak_kib = peak_kib() - idle_kib;
  m.split = split_time(Json::parse(hook(*api, "GET", "/_dev/requests")), session.id, m.seconds);
  try {
    // Assembly with the integrity check; a large file may outlast the client's 30 s time-out.
    RequestOptions complete;
    complete.timeout = 600;
    api->post("/api/v1/workspaces/ws-main/upload-sessions/" + session.id + "/complete", complete);
  } catch (const ApiError& e) {
    std::cerr << "completing the engine's session failed: " << e.code << "\n";
  }
  drop_stored(service_data, session.id);
  return m;
}

// The same parts of a second session, four at a time, from part files of the same bytes.
// With a limit (MiB/s), each of the four transfers keeps to a quarter of it
// (curl's --limit-rate is per transfer).
Measure run_curl(const std::shared_ptr<ApiClient>& api, const fs::path& source, std::int64_t size,
                 const fs::path& work, bool with_calls, const fs::path& service_data, double limit_mib = 0) {
  LocalFile again = collect({source.string()}).files.at(0);
  Session session = open_session(*api, again);
  const std::string path = "/api/v1/workspaces/ws-main/upload-sessions/" + session.id;
  auto sign_all = [&] {
    std::vector<std::string> addresses;
    for (int first = 1; first <= session.part_count; first += SIGN_BATCH) {
      Json numbers = Json::array();
      for (int n = first; n < first + SIGN_BATCH && n <= session.part_count; ++n) numbers.push_back(n);
      RequestOptions sign;
      sign.json = Json{{"partNumbers", numbers}};
      auto reply = api->post(path + "/parts/sign", sign);
      for (const auto& p : reply->at("parts")) addresses.push_back(absolute_part_url(api->base_url(), p.at("url").get<std::string>()));
    }
    return addresses;
  };
  auto part_file = [&](int n) { return work / ("part-" + std::to_string(n)); };
  auto head_file = [&](int n) { return work / ("part-" + std::to_string(n) + ".head"); };
  auto write_config = [&](const std::vector<std::string>& addresses) {
    std::ofstream cfg(work / "curl.cfg");
    for (int n = 1; n <= session.part_count; ++n) {
      cfg << "upload-file = \"" << part_file(n).string() << "\"\nurl = \"" << addresses[static_cast<std::size_t>(n - 1)]
          << "\"\noutput = \"/dev/null\"\ndump-header = \"" << head_file(n).string() << "\"\n";
    }
  };
  auto etag_of = [&](int n) {
    std::ifstream in(head_file(n));
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 5 && (line.rfind("ETag:", 0) == 0 || line.rfind("etag:", 0) == 0)) {
        std::string value = line.substr(5);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
      }
    }
    return std::string();
  };
  auto verify_all = [&] {
    for (int first = 1; first <= session.part_count; first += VERIFY_BATCH) {
      Json parts = Json::array();
      for (int n = first; n < first + VERIFY_BATCH && n <= session.part_count; ++n) {
        std::int64_t bytes = std::min<std::int64_t>(session.part_size, size - (n - 1) * session.part_size);
        parts.push_back(Json{{"partNumber", n}, {"etag", etag_of(n)}, {"sizeBytes", bytes}});
      }
      RequestOptions complete;
      complete.json = Json{{"parts", parts}};
      api->post(path + "/parts/complete", complete);
    }
  };
  for (int n = 1; n <= session.part_count; ++n) {
    sparse_file(part_file(n), std::min<std::int64_t>(session.part_size, size - (n - 1) * session.part_size));
  }
  std::string command = "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 4 -K '" +
                        (work / "curl.cfg").string() + "'";
  if (limit_mib > 0) command += " --limit-rate " + std::to_string(static_cast<long long>(limit_mib * MIB / 4));
  Measure m;
  if (!with_calls) write_config(sign_all());
  double cpu0 = children_cpu_seconds(), t0 = now();
  if (with_calls) write_config(sign_all());
  int rc = std::system(command.c_str());
  if (with_calls && rc == 0) verify_all();
  m.seconds = now() - t0;
  m.cpu = children_cpu_seconds() - cpu0;
  if (rc != 0) std::cerr << "curl failed with status " << rc << "\n";
  for (int n = 1; n <= session.part_count; ++n) {
    fs::remove(part_file(n));
    fs::remove(head_file(n));
  }
  drop_stored(service_data, session.id);
  return m;
}

// ---------------------------------------------------------------- many files

struct ManyMeasure {
  double seconds = 0, cpu = 0, journal = 0;
  long peak_kib = 0;
};

std::vector<std::shared_ptr<const LocalFile>> many_files(const fs::path& folder, int count, std::int64_t kib) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    auto path = folder / ("foto-" + std::to_string(i) + ".jpg");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Different bytes per file: the service checks each file's fingerprint.
    std::string bytes(kib > 0 ? static_cast<std::size_t>(kib * 1024) : 1, static_cast<char>('a' + i % 26));
    std::snprintf(bytes.data(), std::min<std::size_t>(bytes.size(), 12), "%d", i);
    out << bytes;
    paths.push_back(path.string());
  }
  std::vector<std::shared_ptr<const LocalFile>> files;
  for (auto& f : collect(paths).files) files.push_back(std::make_shared<const LocalFile>(std::move(f)));
  return files;
}

ManyMeasure run_engine_many(const std::shared_ptr<ApiClient>& api, const std::vector<std::shared_ptr<const LocalFile>>& files,
                            const fs::path& work, const fs::path& service_data) {
  Delivery d;
  d.workspace_id = "ws-main";
  d.files = files;
  d.days = 7;
  const fs::path journal_dir = work / "journal";
  fs::create_directories(journal_dir);
  JournalFile journal(journal_dir);
  const JournalOwner owner{api->base_url(), "bench@example.com"};
  Uploader uploader(api, std::make_shared<Event>());
  ManyMeasure m;
  restart_peak();
  long idle_kib = resident_kib();
  double cpu0 = cpu_seconds(), t0 = now();
  uploader.run(
      d, {},
      [&](const Delivery& marked, const Step& step) {
        if (marked.url) return;  // the window removes the journal there
        double at = now();
        journal.record(marked, step, owner);
        m.journal += now() - at;
      });
  m.seconds = now() - t0;
  m.cpu = cpu_seconds() - cpu0;
  m.peak_kib = peak_kib() - idle_kib;
  journal.remove();
  for (const auto& [id, session] : d.sessions) drop_stored(service_data, session.id);
  return m;
}

// The same six requests per file with the curl program, four files at a time.
ManyMeasure run_curl_many(const std::shared_ptr<ApiClient>& api, const std::string& token,
                          const std::vector<std::shared_ptr<const LocalFile>>& files, const fs::path& work,
                          const fs::path& service_data) {
  RequestOptions t;
  t.headers["Idempotency-Key"] = idempotency_key();
  t.json = Json{{"title", "curl"}, {"quickSend", true}, {"retentionExpiresAt", nullptr}};
  const std::string transfer = api->post("/api/v1/workspaces/ws-main/transfers", t)->at("transfer").at("id");
  const fs::path folder = work / "curl";
  fs::create_directories(folder);
  {
    std::ofstream list(folder / "list");
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = *files[i];
      // Another key than the engine's for the same file: a session of its own.
      std::ofstream(folder / ("body-" + std::to_string(i))) << Json{
          {"name", f.name},
          {"sizeBytes", f.size},
          {"lastModified", iso(f.modified)},
          {"fingerprint", Json{{"algorithm", FINGERPRINT_ALGORITHM}, {"value", fingerprint(f.path, f.size)}}}}
                                                                   .dump();
      list << i << ' ' << f.id << ' ' << f.size << ' ' << f.path << '\n';
    }
  }
  // One file: $1 index, $2 id, $3 size, $4 path.
  std::ofstream(folder / "file.sh") << R"SH(set -e
api="$U/api/v1/workspaces/ws-main"
c() { curl -sS --fail -H "Authorization: Bearer $K" -H 'Content-Type: application/json' "$@"; }
s=$(c -X POST -H "Idempotency-Key: curl-$2" --data-binary @"$F/body-$1" "$api/transfers/$T/upload-sessions" |
    sed -n 's/.*"session":{"id":"\([^"]*\)".*/\1/p')
c "$api/upload-sessions/$s" >/dev/null
u=$(c -X POST -d '{"partNumbers":[1]}' "$api/upload-sessions/$s/parts/sign" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
e=$(curl -sS --fail -T "$4" -D - -o /dev/null "$U$u" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: *//p' | sed 's/"/\\"/g')
c -X POST -d "{\"parts\":[{\"partNumber\":1,\"etag\":\"$e\",\"sizeBytes\":$3}]}" "$api/upload-sessions/$s/parts/complete" >/dev/null
curl -sS --fail -H "Authorization: Bearer $K" -H "Content-Length: 0" -X POST "$api/upload-sessions/$s/complete" >/dev/null
echo "$s" >>"$F/sessions"
)SH";
  const std::string command = "cd '" + folder.string() + "' && U='" + api->base_url() + "' K='" + token + "' T='" +
                              transfer + "' F='" + folder.string() +
                              "' xargs -P4 -L1 sh -c 'U=$U K=$K T=$T F=$F sh \"$F/file.sh\" \"$@\"' _ < list";
  ManyMeasure m;
  double cpu0 = children_cpu_seconds(), t0 = now();
  int rc = std::system(command.c_str());
  m.seconds = now() - t0;
  m.cpu = children_cpu_seconds() - cpu0;
  if (rc != 0) std::cerr << "the curl script failed with status " << rc << "\n";
  std::ifstream sessions(folder / "sessions");
  for (std::string id; std::getline(sessions, id);) drop_stored(service_data, id);
  fs::remove_all(folder);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, token, dir = fs::temp_directory_path().string();
  fs::path service_data;
  std::vector<std::int64_t> sizes_mib = {64, 256, 1024}, rtts = {0}, limits;
  int runs = 1;
  bool curl_calls = false, no_curl = !HAS_CURL;
  std::vector<std::int64_t> file_counts;
  std::int64_t file_kib = 64;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--curl-calls") {
      curl_calls = true;
      continue;
    }
    if (key == "--no-curl") {
      no_curl = true;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string value = argv[++i];
    if (key == "--url") url = value;
    else if (key == "--token") token = value;
    else if (key == "--dir") dir = value;
    else if (key == "--service-data") service_data = value;
    else if (key == "--sizes") sizes_mib = number_list(value);
    else if (key == "--rtt") rtts = number_list(value);
    else if (key == "--runs") runs = std::max(1, std::stoi(value));
    else if (key == "--files") file_counts = number_list(value);
    else if (key == "--file-kib") file_kib = std::stoll(value);
    else if (key == "--limit") limits = number_list(value);
  }
  if (url.empty() || token.empty()) {
    std::cerr << "usage: upload_bench --url URL --token TOKEN [--sizes 64,256,1024] [--rtt 0,20,80] [--runs N]"
                 " [--curl-calls] [--dir DIR] [--service-data DIR] [--limit 5,20,80]\n";
    return 2;
  }
  fs::path work = fs::path(dir) / ("norv-upload-bench-" + std::to_string(process_id()));
  fs::create_directories(work);
  auto api = std::make_shared<ApiClient>(url, token);

  if (!file_counts.empty()) {
    std::printf("many files of %s: the whole send with its journal; curl: six requests per file, four files at a time\n",
                file_kib > 0 ? (std::to_string(file_kib) + " KiB").c_str() : "1 byte");
    std::printf("%4s %6s %3s %8s %8s %6s | %8s %8s | %9s %9s | %8s\n", "rtt", "files", "run", "engine", "curl", "ratio",
                "journal", "share", "eng CPU", "curl CPU", "RSS+");
    std::printf("%4s %6s %3s %8s %8s %6s | %8s %8s | %9s %9s | %8s\n", "ms", "", "", "s", "s", "", "s", "%", "ms/file",
                "ms/file", "MiB");
    for (std::int64_t rtt : rtts) {
      hook(*api, "DELETE", "/_dev/faults");
      if (rtt > 0) hook(*api, "POST", "/_dev/faults", Json{{"action", "delay_reply"}, {"count", -1}, {"delayMs", rtt}});
      for (std::int64_t count : file_counts) {
        auto files = many_files(work / ("files-" + std::to_string(count)), static_cast<int>(count), file_kib);
        for (int run = 1; run <= runs; ++run) {
          ManyMeasure engine, curl;
          if (no_curl) {
            engine = run_engine_many(api, files, work, service_data);
          } else if (run % 2 == 1) {
            engine = run_engine_many(api, files, work, service_data);
            curl = run_curl_many(api, token, files, work, service_data);
          } else {
            curl = run_curl_many(api, token, files, work, service_data);
            engine = run_engine_many(api, files, work, service_data);
          }
          const double n = static_cast<double>(count);
          char curl_s[32] = "-", ratio[32] = "-", curl_cpu[32] = "-";
          if (!no_curl) {
            std::snprintf(curl_s, sizeof curl_s, "%.2f", curl.seconds);
            std::snprintf(ratio, sizeof ratio, "%.2f", engine.seconds / curl.seconds);
            std::snprintf(curl_cpu, sizeof curl_cpu, "%.2f", curl.cpu * 1000 / n);
          }
          std::printf("%4lld %6lld %3d %8.2f %8s %6s | %8.2f %8.1f | %9.2f %9s | %8.1f\n", static_cast<long long>(rtt),
                      static_cast<long long>(count), run, engine.seconds, curl_s, ratio, engine.journal,
                      100 * engine.journal / engine.seconds, engine.cpu * 1000 / n, curl_cpu,
                      static_cast<double>(engine.peak_kib) / 1024.0);
          std::fflush(stdout);
        }
        fs::remove_all(work / ("files-" + std::to_string(count)));
      }
    }
    hook(*api, "DELETE", "/_dev/faults");
    fs::remove_all(work);
    return 0;
  }

  // Every round trip and size: the service's delay set, a source file of the
  // size made, `measure(rtt, mib, size, gib, source)` run, the file removed.
  auto each_source = [&](const std::function<void(std::int64_t, std::int64_t, std::int64_t, double,
                                                  const fs::path&)>& measure) {
    for (std::int64_t rtt : rtts) {
      hook(*api, "DELETE", "/_dev/faults");
      if (rtt > 0) hook(*api, "POST", "/_dev/faults", Json{{"action", "delay_reply"}, {"count", -1}, {"delayMs", rtt}});
      for (std::int64_t mib : sizes_mib) {
        const std::int64_t size = mib * 1024 * 1024;
        const double gib = static_cast<double>(size) / (1024.0 * MIB);
        fs::path source = work / ("source-" + std::to_string(mib) + ".bin");
        sparse_file(source, size);
        measure(rtt, mib, size, gib, source);
        fs::remove(source);
      }
    }
  };

  if (!limits.empty()) {
    // The speed limit: the engine alone, once without a limit and once per
    // limit, the achieved rate over the whole part transfer against the limit.
    // curl under its own --limit-rate beside it: what pacing the same PUTs
    // costs on this machine without the engine.
    std::printf("speed limit: the engine's part transfer, achieved rate against the limit%s\n",
                no_curl ? "" : "; curl the same under --limit-rate");
    std::printf("%4s %6s %3s %7s %9s %7s | %8s | %9s %8s\n", "rtt", "size", "run", "limit", "achieved", "ratio", "eng CPU",
                "curl", "curl CPU");
    std::printf("%4s %6s %3s %7s %9s %7s | %8s | %9s %8s\n", "ms", "MiB", "", "MiB/s", "MiB/s", "", "s/GiB", "MiB/s",
                "s/GiB");
    limits.insert(limits.begin(), 0);
    each_source([&](std::int64_t rtt, std::int64_t mib, std::int64_t size, double gib, const fs::path& source) {
      for (int run = 1; run <= runs; ++run) {
        for (std::int64_t limit : limits) {
          Measure engine = run_engine(api, source, size, service_data, static_cast<double>(limit));
          const double rate = static_cast<double>(size) / MIB / engine.seconds;
          char limit_text[32] = "none", ratio[32] = "-", curl_rate[32] = "-", curl_cpu[32] = "-";
          if (limit > 0) {
            std::snprintf(limit_text, sizeof limit_text, "%lld", static_cast<long long>(limit));
            std::snprintf(ratio, sizeof ratio, "%.3f", rate / static_cast<double>(limit));
          }
          if (!no_curl) {
            Measure curl = run_curl(api, source, size, work, false, service_data, static_cast<double>(limit));
            std::snprintf(curl_rate, sizeof curl_rate, "%.2f", static_cast<double>(size) / MIB / curl.seconds);
            std::snprintf(curl_cpu, sizeof curl_cpu, "%.2f", curl.cpu / gib);
          }
          std::printf("%4lld %6lld %3d %7s %9.2f %7s | %8.2f | %9s %8s\n", static_cast<long long>(rtt),
                      static_cast<long long>(mib), run, limit_text, rate, ratio, engine.cpu / gib, curl_rate, curl_cpu);
          std::fflush(stdout);
        }
      }
    });
    hook(*api, "DELETE", "/_dev/faults");
    fs::remove_all(work);
    return 0;
  }

  if (HAS_CURL) {
    std::printf("curl timed %s\n", curl_calls ? "with its sign and verification calls" : "alone (addresses signed before)");
  } else {
    std::printf("the engine alone (no curl here)\n");
  }
  std::printf("%4s %6s %3s %8s %8s %6s | %6s %6s %6s %6s | %8s %8s %8s\n", "rtt", "size", "run", "engine", "curl",
              "ratio", "PUTs", "sign", "verify", "rest", "eng CPU", "curl CPU", "RSS+");
  std::printf("%4s %6s %3s %8s %8s %6s | %27s | %8s %8s %8s\n", "ms", "MiB", "", "MiB/s", "MiB/s", "", "engine seconds",
              "s/GiB", "s/GiB", "MiB");
  each_source([&](std::int64_t rtt, std::int64_t mib, std::int64_t size, double gib, const fs::path& source) {
    for (int run = 1; run <= runs; ++run) {
      Measure engine, curl;
      if (!HAS_CURL) {
        engine = run_engine(api, source, size, service_data);
      } else if (run % 2 == 1) {
        engine = run_engine(api, source, size, service_data);
        curl = run_curl(api, source, size, work, curl_calls, service_data);
      } else {
        curl = run_curl(api, source, size, work, curl_calls, service_data);
        engine = run_engine(api, source, size, service_data);
      }
      double engine_rate = static_cast<double>(size) / MIB / engine.seconds;
      auto curl_column = [&](double value, int decimals = 2) {
        char text[32] = "-";
        if (HAS_CURL) std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return std::string(text);
      };
      double curl_rate = HAS_CURL ? static_cast<double>(size) / MIB / curl.seconds : 0;
      std::printf("%4lld %6lld %3d %8.1f %8s %6s | %6.2f %6.2f %6.2f %6.2f | %8.2f %8s %8.1f\n",
                  static_cast<long long>(rtt), static_cast<long long>(mib), run, engine_rate,
                  curl_column(curl_rate, 1).c_str(), curl_column(engine_rate / curl_rate).c_str(), engine.split.puts,
                  engine.split.signing, engine.split.verification, engine.split.rest, engine.cpu / gib,
                  curl_column(curl.cpu / gib).c_str(), static_cast<double>(engine.peak_kib) / 1024.0);
      std::fflush(stdout);
    }
  });
  hook(*api, "DELETE", "/_dev/faults");
  fs::remove_all(work);
  return 0;
}
