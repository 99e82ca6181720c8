// The fault soak: many sends of random sizes through the development service
// by the Controller, as the window drives it, with random faults of the
// service mixed in, often several at once. After each send ends:
//   - it succeeded: every file the service assembled is byte-identical
//     (SHA-256) to its source, and the send made exactly one transfer;
//   - it failed: the window shows a message and offers a retry; the faults
//     are cleared, the retry must complete the same transfer.
// A creation reply cut after the service made the transfer leaves the run
// without its id, and the retry asks for a new transfer: those are counted
// apart ("second transfers, creation reply lost").
// At the end the log is scanned for the token and for signed storage queries.
//
//   soak_bench [sends=200] [seed=1] [largest MiB=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "service/crypto.hpp"
#include "devservice.hpp"
#include "fake_window.hpp"
#include "base/log.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using norv::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MIB = 1024 * 1024;
constexpr std::int64_t PART = 4 * MIB;

bool poll(const std::function<bool()>& done, double seconds) {
  auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes `size` pseudo-random bytes; returns their SHA-256.
std::string write_random(const fs::path& path, std::int64_t size, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  norv::crypto::Sha256 sha;
  std::vector<std::uint64_t> block(32768);
  while (size > 0) {
    for (auto& w : block) w = rng();
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(block.size() * 8)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    sha.update(block.data(), n);
    size -= static_cast<std::int64_t>(n);
  }
  return sha.hex();
}

std::set<std::string> transfer_ids(norv::test::DevService& svc) {
  std::set<std::string> ids;
  for (const auto& id : svc.hook("GET", "/_dev/transfers")) ids.insert(id.get<std::string>());
  return ids;
}

// One random fault rule of the kinds that touch a send.
Json random_fault(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* calls[] = {"/transfers$", "/upload-sessions$", "/upload-sessions/[^/]+$", "/parts/sign$",
                         "/parts/complete$", "/upload-sessions/[^/]+/complete$", "/publish$", "/public-share$"};
  const char* methods[] = {"POST", "POST", "GET", "POST", "POST", "POST", "POST", "POST"};
  Json rule;
  const int kind = pick(14);
  const bool on_put = kind <= 5 && pick(2) == 0;
  if (on_put) {
    rule = {{"method", "PUT"}, {"path", "^/storage/"}};
  } else {
    int c = pick(8);
    rule = {{"method", methods[c]}, {"path", calls[c]}};
  }
  switch (kind) {
    case 0: rule["action"] = "status"; rule["status"] = std::vector<int>{500, 502, 503, 429, 408}[pick(5)]; break;
    case 1: rule["action"] = "drop"; break;
    case 2: rule["action"] = "delay"; rule["delayMs"] = 50 + pick(1500); break;
    case 3: rule["action"] = "delay_reply"; rule["delayMs"] = 50 + pick(1500); break;
    case 4: rule["action"] = on_put ? "unauthorized" : "status"; if (!on_put) rule["status"] = 500; break;
    case 5: rule["action"] = "drop_after"; if (on_put) rule = {{"method", "POST"}, {"path", "/parts/complete$"}, {"action", "drop_after"}}; break;
    case 6: rule = {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "stall"}, {"delayMs", 100 + pick(1500)}}; break;
    case 7: rule = {{"method", "POST"}, {"path", "/parts/sign$"}, {"action", "expire"}}; break;
    case 8: rule = {{"method", "POST"}, {"path", "/parts/sign$"}, {"action", "sign_etag"}}; break;
    case 9: rule = {{"method", "POST"}, {"path", "/parts/complete$"}, {"action", "reject"}}; break;
    case 10: rule = {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "no_etag"}}; break;
    case 11: rule = {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "status"}, {"status", 403}}; break;
    case 12: rule = {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "drop"}}; break;
    default: rule = {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 200 + pick(800)}}; break;
  }
  rule["count"] = 1 + pick(3);
  if (pick(3) == 0) rule["skip"] = pick(4);
  if (pick(4) == 0) rule["probability"] = 0.5;
  return rule;
}

// A file size: mostly small (empty ones included), some medium, a few large.
std::int64_t random_size(std::mt19937_64& rng, std::int64_t largest) {
  auto u = [&](std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };
  const int r = static_cast<int>(rng() % 100);
  if (r < 5) return 0;
  if (r < 70) return u(1, 256 * 1024);
  if (r < 97) return u(256 * 1024, 24 * MIB);
  return u(24 * MIB, std::max(24 * MIB, largest));
}

std::size_t count_in(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int sends = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const std::int64_t largest = (argc > 3 ? std::atoll(argv[3]) : 300) * MIB;
  std::mt19937_64 rng(seed);

  norv::test::DevServiceOptions service_options;
  service_options.part_size = PART;
  service_options.extra_args = {"--seed", std::to_string(seed)};
  norv::test::DevService svc(service_options);
  norv::test::TempDir home, files, logs;
  norv::log::setup(logs.path());
  const std::string token = svc.issue_token();

  norv::ControllerOptions o = norv::test::signed_in_controller_options(home.path(), svc.url(), token);
  // Back-off waits of a tenth of their length: the faults fire as often, the soak ends sooner.
  o.uploader.jitter = [] { return 0.1; };
  o.uploader.put_read_timeout = 30;
  auto controller = std::make_shared<norv::Controller>(std::move(o));
  controller->attach([](const Json&) {});

  // The log rotates; it is read after every send so that no record goes unread.
  const std::string signed_query_marks[] = {"sig=", "expires="};
  std::size_t token_hits = 0, query_hits = 0, log_bytes = 0;
  auto scan_log = [&] {
    norv::log::flush();
    std::string log;
    for (const auto& entry : fs::directory_iterator(logs.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      log.append(std::istreambuf_iterator<char>(in), {});
    }
    log_bytes = std::max(log_bytes, log.size());
    token_hits += count_in(log, token);
    for (const auto& mark : signed_query_marks) query_hits += count_in(log, mark);
  };

  std::int64_t bytes = 0, corrupt = 0, missing = 0, unrecovered = 0, extra_transfers = 0, lost_creations = 0;
  int faults_added = 0, faults_fired = 0, failed_runs = 0, retries = 0, files_sent = 0, silent_failures = 0;
  std::map<std::string, int> fired_by_action;
  const auto t0 = SteadyClock::now();

  for (int send = 1; send <= sends; ++send) {
    // The files of this send: 1 to 6, unique names, some empty (left out by the window).
    std::map<std::string, std::string> expected;  // name -> SHA-256 of the non-empty ones
    std::vector<std::string> paths;
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      std::int64_t size = random_size(rng, largest);
      if (i == 0 && size == 0) size = 1;
      const std::string name = "s" + std::to_string(send) + "-" + std::to_string(i) + ".bin";
      const fs::path path = files.path() / name;
      std::string sha = write_random(path, size, rng);
      if (size > 0) {
        expected[name] = sha;
        bytes += size;
      }
      paths.push_back(path.string());
    }
    svc.clear_faults();
    svc.clear_requests();
    const int rules = static_cast<int>(rng() % 4);  // 0 to 3 at once
    for (int i = 0; i < rules; ++i) {
      svc.add_fault(random_fault(rng));
      ++faults_added;
    }
    const auto before = transfer_ids(svc);

    controller->reset();
    controller->add_paths(paths);
    controller->set(Json{{"workspaceId", "ws-main"}, {"workspaceReady", true}, {"screen", "select"}});
    controller->start();
    auto ended = [&] { return !controller->is_uploading(); };
    poll(ended, 600);

    int fired_now = 0;
    for (const auto& rule : svc.faults()) {
      int fired = rule.value("fired", 0);
      fired_now += fired;
      if (fired > 0) fired_by_action[rule.value("action", "?")] += fired;
    }
    faults_fired += fired_now;

    Json state = controller->snapshot();
    if (state["screen"] != "done") {
      ++failed_runs;
      const bool shown = state["error"].is_string() && !state["error"].get<std::string>().empty();
      if (!shown || state["canRetry"] != true) {
        ++silent_failures;
        std::fprintf(stderr, "send %d: ended without a message or a retry: %s\n", send, state.dump().c_str());
        continue;
      }
      svc.clear_faults();
      ++retries;
      controller->retry();
      poll(ended, 600);
      state = controller->snapshot();
      if (state["screen"] != "done") {
        ++unrecovered;
        std::fprintf(stderr, "send %d: the retry failed: %s\n", send, state["error"].dump().c_str());
        continue;
      }
    }

    // The transfers this send made: one, the published one with the link.
    const auto after = transfer_ids(svc);
    std::vector<std::string> made;
    for (const auto& id : after) {
      if (!before.count(id)) made.push_back(id);
    }
    const Json url = state["url"];
    Json published;
    for (const auto& id : made) {
      Json t = svc.transfer(id);
      if (t["share"] == url && t["published"] == true) published = t;
    }
    if (made.size() > 1) {
      // Every transfer but the published one must be an empty one whose creation reply was lost.
      bool lost = false;
      for (const auto& r : svc.requests()) {
        lost = lost || (r.value("fault", Json()).is_string() && r["fault"] == "drop_after" &&
                        r.value("path", "").ends_with("/transfers"));
      }
      (lost ? lost_creations : extra_transfers) += static_cast<std::int64_t>(made.size() - 1);
      if (!lost) std::fprintf(stderr, "send %d: %zu transfers\n", send, made.size());
    }
    if (published.is_null()) {
      ++missing;
      std::fprintf(stderr, "send %d: no published transfer with the link\n", send);
      continue;
    }
    std::map<std::string, std::string> got;
    for (const auto& sid : published["sessions"]) {
      Json s = svc.session(sid.get<std::string>());
      if (s["state"] != "COMPLETED") continue;
      if (got.count(s["name"].get<std::string>())) ++corrupt;  // a file twice
      got[s["name"].get<std::string>()] = s["sha256"].get<std::string>();
      if (const auto file = s.value("file", ""); !file.empty()) fs::remove(file);
    }
    for (const auto& [name, sha] : expected) {
      auto it = got.find(name);
      if (it == got.end()) {
        ++missing;
        std::fprintf(stderr, "send %d: %s was not assembled\n", send, name.c_str());
      } else if (it->second != sha) {
        ++corrupt;
        std::fprintf(stderr, "send %d: %s differs from its source\n", send, name.c_str());
      }
      ++files_sent;
    }
    for (const auto& p : paths) fs::remove(p);
    scan_log();
    if (send % 10 == 0) {
      std::fprintf(stderr, "%d sends, %.1f MiB, %d faults fired, %.0f s\n", send, static_cast<double>(bytes) / MIB,
                   faults_fired, std::chrono::duration<double>(SteadyClock::now() - t0).count());
    }
  }
  controller->reset();
  scan_log();

  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::printf("sends                      %d (seed %llu, largest file %lld MiB, parts of %lld MiB)\n", sends,
              static_cast<unsigned long long>(seed), static_cast<long long>(largest / MIB),
              static_cast<long long>(PART / MIB));
  std::printf("files checked              %d\n", files_sent);
  std::printf("bytes sent (sources)       %.1f MiB\n", static_cast<double>(bytes) / MIB);
  std::printf("fault rules added / fired  %d / %d\n", faults_added, faults_fired);
  for (const auto& [action, n] : fired_by_action) std::printf("  %-24s %d\n", action.c_str(), n);
  std::printf("runs that failed           %d (retried %d, unrecovered %d, no message or retry %d)\n", failed_runs,
              retries, static_cast<int>(unrecovered), silent_failures);
  std::printf("second transfers           %lld (creation reply lost: %lld)\n", static_cast<long long>(extra_transfers),
              static_cast<long long>(lost_creations));
  std::printf("corrupted / missing files  %lld / %lld\n", static_cast<long long>(corrupt), static_cast<long long>(missing));
  std::printf("log (read after each send, up to %zu bytes): token found %zu times, signed queries %zu times\n",
              log_bytes, token_hits, query_hits);
  std::printf("time                       %.0f s\n", seconds);
  const bool clean = corrupt == 0 && missing == 0 && unrecovered == 0 && silent_failures == 0 &&
                     extra_transfers == 0 && token_hits == 0 && query_hits == 0;
  return clean ? 0 : 1;
}
