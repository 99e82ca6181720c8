// The upload engine end to end against the development service: whole sends
// checked byte for byte, and recovery from the service's faults.

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <iostream>
#include <map>
#include <thread>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "service/api.hpp"
#include "devservice.hpp"
#include "base/files.hpp"
#include "light/utf8_path.hpp"
#include "base/log.hpp"
#include "test_support.hpp"
#include "send/uploader.hpp"

namespace norv {
namespace {

constexpr std::int64_t PART = 64 * 1024;  // the service's part size in these tests

std::string sha256(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::ostringstream hex;
  for (unsigned i = 0; i < len; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(out[i]);
  return hex.str();
}

class UploadEngineConcurrency : public ::testing::Test {
 protected:
  explicit UploadEngineConcurrency(test::DevServiceOptions service = {}) : svc_(std::move(service)) {}

  std::shared_ptr<const LocalFile> make_file(const std::string& name, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (auto& c : bytes) c = static_cast<char>(random_());
    auto path = utf8_of(dir_.write(std::to_string(serial_++) + "/" + name, bytes));
    contents_[path] = bytes;
    std::string id;
    for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[random_() % 16];
    // The file's own modification time, as the file list records it.
    return std::make_shared<const LocalFile>(LocalFile{path, name, size, collect({path}).files.at(0).modified, id, {}});
  }

  Delivery delivery(std::vector<std::shared_ptr<const LocalFile>> files) {
    Delivery d;
    d.workspace_id = "ws-main";
    d.files = std::move(files);
    d.days = 7;
    return d;
  }

  Uploader uploader() {
    cancel_ = std::make_shared<Event>();
    UploaderOptions o;
    o.sleeper = [this](double seconds, const Event& cancel) {
      std::lock_guard lock(mutex_);
      waits_.push_back(seconds);
      return cancel.is_set();
    };
    o.jitter = [] { return 1.0; };
    o.scheduler_wait = 0.05;
    o.limit = limit_;
    if (clock_lag_ > 0) {
      o.clock.wall = [lag = clock_lag_] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - lag;
      };
    }
    return Uploader(client_, cancel_, o);
  }

  std::optional<std::string> run(Delivery& d) {
    return uploader().run(d, [this](std::int64_t done, std::int64_t total, const std::string&) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(done, total);
    });
  }

  // Each file of `d` was assembled by the service exactly as it is on disk.
  void expect_assembled(const Delivery& d) {
    auto transfer = svc_.transfer(*d.transfer_id);
    ASSERT_EQ(transfer["sessions"].size(), d.files.size());
    std::map<std::string, std::string> by_name;
    for (const auto& s : transfer["sessions"]) {
      auto session = svc_.session(s.get<std::string>());
      EXPECT_EQ(session["state"], "COMPLETED");
      by_name[session["name"]] = session["sha256"];
    }
    for (const auto& f : d.files) EXPECT_EQ(by_name[f->name], sha256(contents_[f->path])) << f->name;
  }

  std::vector<Json> requests_matching(const std::string& method, const std::string& tail) {
    std::vector<Json> out;
    for (const auto& r : svc_.requests()) {
      std::string path = r["path"];
      if (r["method"] == method && path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  test::DevService svc_;
  std::atomic<int> unauthorized_{0};
  std::shared_ptr<ApiClient> client_ =
      std::make_shared<ApiClient>(svc_.url(), svc_.issue_token(), [this] { ++unauthorized_; });
  std::shared_ptr<Event> cancel_;
  test::TempDir dir_;
  std::mt19937 random_{7};
  int serial_ = 0;
  std::map<std::string, std::string> contents_;
  double clock_lag_ = 0;  // seconds the engine's wall clock runs behind the service's
  std::shared_ptr<RateLimit> limit_;  // the send's speed limit, when a test sets one
  std::mutex mutex_;
  std::vector<double> waits_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(UploadEngineConcurrency, SendsEndWithTheLinkAndByteIdenticalFiles) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> sizes;
  } cases[] = {
      {"one byte", {1}},
      {"several parts", {5 * PART + 1234}},
      {"exact multiple of the part size", {4 * PART}},
      {"folder of many small files", {1, 17, 300, 4096, 65535, 65536, 65537, 9, 1000, 2, 77777, 123}},
  };
  // Names with Turkish letters outside ASCII, as a user's folder has them.
  const std::string turkish = "Çalışma-ğüşöİı-";
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<const LocalFile>> files;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      files.push_back(make_file(turkish + std::to_string(i) + ".bin", c.sizes[i]));
      total += c.sizes[i];
    }
    auto d = delivery(files);
    progress_.clear();
    auto url = run(d);
    ASSERT_TRUE(url.has_value()) << c.what;
    EXPECT_EQ(url->rfind(svc_.url() + "/s/", 0), 0u) << *url;
    EXPECT_TRUE(d.published);
    EXPECT_EQ(d.uploaded.size(), files.size());
    expect_assembled(d);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front(), std::make_pair(std::int64_t{0}, total)) << c.what;  // step 4 fires once at 0
    std::int64_t highest = 0;
    for (auto& [done, all] : progress_) highest = std::max(highest, done);
    EXPECT_EQ(highest, total) << c.what;
  }
  EXPECT_TRUE(waits_.empty());
  // Same key per file, a new key per transfer, no bearer to storage.
  for (const auto& r : svc_.requests()) {
    std::string path = r["path"];
    if (path.rfind("/storage/", 0) == 0) {
      EXPECT_FALSE(r["authorization"].get<bool>());
    }
    if (r["method"] == "POST" && path.size() > 16 && path.compare(path.size() - 16, 16, "/upload-sessions") == 0) {
      EXPECT_EQ(r["idempotencyKey"].get<std::string>().size(), 8u + 32u);
    }
  }
}

// The limits of a send's calls as the service saw them, from the arrival and
// reply counts of its records (one sequence for both): four PUTs at most and
// four reached, twenty parts a sign call at most, verification batches of 8
// to 11 unless nothing is in flight. The order of the calls (signing ahead,
// parts going on beside a verification) is the part transfer's own test.
TEST_F(UploadEngineConcurrency, KeepsTheLimitsOfPutsSignCallsAndVerificationBatches) {
  constexpr int PARTS = 50;
  auto d = delivery({make_file("big.bin", PARTS * PART - 100)});
  std::optional<std::optional<std::string>> url;
  {
    // The first four PUTs are held together: the send reaches its limit.
    test::HeldRequests first_puts(
        svc_, {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"count", CONCURRENCY}});
    std::thread send([&] { url = run(d); });
    EXPECT_TRUE(first_puts.wait_holding(CONCURRENCY)) << "four PUTs were never in flight at once";
    first_puts.release();
    send.join();
  }
  ASSERT_TRUE(url.has_value() && url->has_value());
  expect_assembled(d);

  // The service's records order arrivals and replies in one sequence. A reply
  // is counted before the client reads it and an arrival after the client
  // sent the request, so the engine's own order shows only through those
  // bounds: a request that its scheduler handed out first may still arrive
  // after one handed out later.
  struct Span {
    std::uint64_t arrival, reply;
    bool holds(std::uint64_t at) const { return arrival < at && at < reply; }
  };
  std::vector<Span> checks;
  std::map<int, Span> puts;  // part number → its PUT
  std::vector<Json> sign_bodies, check_bodies;
  for (const auto& r : svc_.requests()) {
    ASSERT_TRUE(r.contains("arrival")) << r.dump();
    Span span{r["arrival"].get<std::uint64_t>(), r["reply"].get<std::uint64_t>()};
    std::string path = r["path"];
    if (r["method"] == "PUT" && path.rfind("/storage/", 0) == 0) {
      EXPECT_TRUE(puts.emplace(std::stoi(path.substr(path.rfind('/') + 1)), span).second) << path << " sent twice";
    }
    if (path.find("/parts/sign") != std::string::npos) sign_bodies.push_back(r["body"]["partNumbers"]);
    if (path.find("/parts/complete") != std::string::npos) {
      checks.push_back(span);
      check_bodies.push_back(r["body"]["parts"]);
    }
  }
  ASSERT_EQ(puts.size(), static_cast<std::size_t>(PARTS));
  auto puts_in_flight = [&](std::uint64_t at) {
    return std::count_if(puts.begin(), puts.end(), [at](const auto& p) { return p.second.holds(at); });
  };

  // At most four PUTs at any moment, and four reached while they were held.
  std::ptrdiff_t most = 0;
  for (const auto& [n, p] : puts) most = std::max(most, puts_in_flight(p.arrival) + 1);
  EXPECT_EQ(most, CONCURRENCY);

  // Twenty parts a sign call at most, and every part signed.
  std::set<int> signed_parts;
  for (const auto& numbers : sign_bodies) {
    EXPECT_LE(numbers.size(), static_cast<std::size_t>(SIGN_BATCH));
    for (const auto& n : numbers) signed_parts.insert(n.get<int>());
  }
  EXPECT_EQ(signed_parts.size(), static_cast<std::size_t>(PARTS));

  // Batches of 8 to 11, fewer only with no PUT in flight: after the batch's
  // last PUT was answered and before the batch arrived, there was a moment
  // with no PUT between its arrival and its reply (the moment the scheduler
  // chose to send it).
  std::size_t checked = 0;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_LE(check_bodies[i].size(), 11u);
    if (check_bodies[i].size() < static_cast<std::size_t>(VERIFY_BATCH)) {
      std::uint64_t last_answer = 0;
      for (const auto& entry : check_bodies[i]) {
        last_answer = std::max(last_answer, puts.at(entry["partNumber"].get<int>()).reply);
      }
      bool quiet = false;
      for (std::uint64_t at = last_answer; at < checks[i].arrival && !quiet; ++at) {
        // No PUT arrived at or before `at` and answered after it.
        quiet = std::none_of(puts.begin(), puts.end(),
                             [at](const auto& p) { return p.second.arrival <= at && at < p.second.reply; });
      }
      EXPECT_TRUE(quiet) << "a short batch while parts were in flight: " << check_bodies[i].dump();
    }
    checked += check_bodies[i].size();
  }
  EXPECT_EQ(checked, static_cast<std::size_t>(PARTS));
}

// A speed limit paces the PUTs of all four slots together on the limit's
// clock, a new rate reaches the running send, and nothing else changes: every
// part is signed, sent and verified once, and the files arrive whole.
TEST_F(UploadEngineConcurrency, ASpeedLimitPacesThePartsAndChangesNothingElse) {
  constexpr double RATE = 512 * 1024;  // bytes per second of the limit's clock
  struct Case {
    const char* what;
    double lift_at;   // clock seconds after which the limit is removed; 0: never
    double elapsed;   // clock seconds the send's bytes took
    double slack;
  } cases[] = {
      // 40 parts of 64 KiB = 2.5 MiB at 0.5 MiB/s: five seconds, less the burst.
      {"the limit holds for the whole send", 0, 5.0 - RateLimit::BURST_SECONDS,
       RateLimit::MAX_WAIT_SECONDS + RateLimit::BANK_SECONDS},
      // Removed after a second: the rest goes without a wait.
      {"the limit is removed during the send", 1.0, 1.0, RateLimit::MAX_WAIT_SECONDS + RateLimit::BURST_SECONDS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<double> now{0};
    Clock clock;
    clock.monotonic = [&now] { return now.load(); };
    std::shared_ptr<RateLimit> limit;
    limit = std::make_shared<RateLimit>(clock, [&](double seconds, const Event& stop) {
      // The sleeper's wake time, never back (four PUTs sleep at once).
      const double target = now.load() + seconds;
      double seen = now.load();
      while (seen < target && !now.compare_exchange_weak(seen, target)) {
      }
      if (c.lift_at > 0 && now.load() >= c.lift_at) limit->set_rate(std::nullopt);
      return stop.is_set();
    });
    limit->set_rate(RATE);
    limit_ = limit;
    svc_.clear_requests();
    auto d = delivery({make_file("sınırlı.bin", 40 * PART)});
    ASSERT_TRUE(run(d).has_value());
    expect_assembled(d);
    EXPECT_GE(now.load(), c.elapsed - 1e-9);
    EXPECT_LE(now.load(), c.elapsed + c.slack);
    std::map<std::string, int> puts;
    for (const auto& r : requests_matching("PUT", "")) puts[r["path"].get<std::string>()] += 1;
    EXPECT_EQ(puts.size(), 40u);
    for (const auto& [path, count] : puts) EXPECT_EQ(count, 1) << path;
    std::size_t verified = 0;
    for (const auto& r : requests_matching("POST", "/parts/complete")) verified += r["body"]["parts"].size();
    EXPECT_EQ(verified, 40u) << "each part verified once";
  }
  limit_.reset();
}

TEST_F(UploadEngineConcurrency, StatusFailuresAndDroppedConnectionsAreRetriedWithBackoff) {
  ASSERT_TRUE(log::setup(dir_.path() / "logs"));
  // An address that expired a minute ago still looks valid to an engine whose
  // clock runs five minutes behind: it goes out and storage refuses it.
  clock_lag_ = 300;
  struct Case {
    const char* what;
    Json fault;
    std::size_t least_waits;
  } cases[] = {
      {"500 answers", {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "status"}, {"status", 500}, {"count", 3}}, 3},
      {"dropped mid-body", {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "drop"}, {"count", 2}}, 1},
      // The reply cut after the part was stored: a failed attempt when the client notices the cut.
      {"dropped after storing", {{"method", "PUT"}, {"path", "^/storage/"}, {"action", "drop_after"}, {"count", 1}}, 0},
      {"expired signature (403)", {{"path", "/parts/sign$"}, {"action", "expire"}, {"count", 1}}, 1},
  };
  for (const auto& c : cases) {
    svc_.clear_faults();
    svc_.clear_requests();
    waits_.clear();
    svc_.add_fault(c.fault);
    auto d = delivery({make_file("big.bin", 9 * PART + 10)});
    ASSERT_TRUE(run(d).has_value()) << c.what;
    expect_assembled(d);
    EXPECT_GE(waits_.size(), c.least_waits) << c.what;
    for (double w : waits_) EXPECT_TRUE(w == 1 || w == 2 || w == 4 || w == 8 || w == 16) << w;
    EXPECT_EQ(svc_.faults()[0]["fired"], c.fault["count"]) << c.what;
  }
  // The expired addresses were refused with 403 and their parts signed again:
  // each part refused once at most, its next attempt on a fresh address.
  std::map<std::string, int> refused;
  std::size_t signs = 0;
  for (const auto& r : svc_.requests()) {
    if (r["method"] == "PUT" && r["status"] == 403) ++refused[r["path"].get<std::string>()];
    if (r["path"].get<std::string>().find("/parts/sign") != std::string::npos) ++signs;
  }
  EXPECT_FALSE(refused.empty());
  for (const auto& [path, times] : refused) EXPECT_EQ(times, 1) << path;
  EXPECT_GE(signs, 2u);

  // One warning per failed transport attempt, and no signed query anywhere in the log.
  log::flush();
  std::string text = test::read_file(dir_.path() / "logs" / "desktop.log");
  std::size_t warnings = 0;
  for (std::size_t at = text.find("yüklenemedi (deneme"); at != std::string::npos;
       at = text.find("yüklenemedi (deneme", at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 2u);  // the drops; never the status failures
  EXPECT_NE(text.find("WARNING norv_desktop.uploader: Parça "), std::string::npos) << text;
  EXPECT_EQ(text.find("sig="), std::string::npos) << text;
  EXPECT_EQ(text.find("expires="), std::string::npos) << text;
}

TEST_F(UploadEngineConcurrency, RejectedPartsAreSentAgain) {
  svc_.add_fault({{"path", "/parts/complete$"}, {"action", "reject"}, {"part", 2}, {"count", 2}});
  auto d = delivery({make_file("r.bin", 3 * PART)});
  ASSERT_TRUE(run(d).has_value());
  expect_assembled(d);
  EXPECT_EQ(requests_matching("PUT", "/2").size(), 3u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(UploadEngineConcurrency, AnEtagGivenAtSigningIsTheOneVerified) {
  // The storage's own ETag differs from the signed one, and only the signed one verifies.
  svc_.add_fault({{"path", "/parts/sign$"}, {"action", "sign_etag"}, {"count", -1}});
  auto d = delivery({make_file("tagged.bin", 3 * PART + 5)});
  ASSERT_TRUE(run(d).has_value());
  expect_assembled(d);
  EXPECT_EQ(requests_matching("PUT", "/1").size(), 1u);  // nothing rejected, nothing sent twice
}

TEST_F(UploadEngineConcurrency, MissingEtagEndsTheFile) {
  svc_.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "no_etag"}, {"count", 1}});
  auto d = delivery({make_file("e.bin", 2 * PART)});
  try {
    run(d);
    ADD_FAILURE() << "no failure";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "ETAG_MISSING");
  }
  EXPECT_TRUE(d.uploaded.empty());
  EXPECT_FALSE(d.published);
}

TEST_F(UploadEngineConcurrency, RetryAfterASecondFileFailureResumesWhereItStopped) {
  auto first = make_file("one.bin", 1000);
  auto second = make_file("two.bin", PART + 5000);  // two parts: only it has a part 2
  auto d = delivery({first, second});
  // The second file's part 2 fails six times. The files go side by side, so
  // its back-off waits until the first file is through: the failure then
  // finds the first file uploaded, as it would with the first file sent first.
  svc_.add_fault({{"method", "PUT"}, {"path", "^/storage/[^/]+/2$"}, {"action", "status"}, {"status", 500},
                  {"count", 6}});
  std::atomic<bool> first_through{false};
  uploader();  // the run's cancel event
  try {
    Uploader waiting(client_, cancel_,
                     [&] {
                       UploaderOptions w;
                       w.jitter = [] { return 1.0; };
                       w.scheduler_wait = 0.05;
                       w.sleeper = [this, &first_through](double seconds, const Event& stop) {
                         EXPECT_TRUE(test::wait_for([&] { return first_through.load(); }));
                         std::lock_guard lock(mutex_);
                         waits_.push_back(seconds);
                         return stop.is_set();
                       };
                       return w;
                     }());
    waiting.run(
        d, [](std::int64_t, std::int64_t, const std::string&) {},
        [&](const Delivery& marked, const Step& step) {
          if (step.kind == Step::Kind::uploaded && marked.uploaded.count(first->id) != 0) first_through = true;
        });
    ADD_FAILURE() << "no failure";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.message, "Parça yüklenemedi (HTTP 500).");
  }
  EXPECT_EQ(d.uploaded, std::set<std::string>{first->id});
  EXPECT_EQ(waits_, (std::vector<double>{1, 2, 4, 8, 16}));
  auto keys_before = requests_matching("POST", "/upload-sessions");
  ASSERT_EQ(keys_before.size(), 2u);

  svc_.clear_requests();
  progress_.clear();
  ASSERT_TRUE(run(d).has_value());
  expect_assembled(d);
  EXPECT_TRUE(requests_matching("POST", "/transfers").empty());  // no second transfer
  auto sessions = requests_matching("POST", "/upload-sessions");
  ASSERT_EQ(sessions.size(), 1u);  // the first file is skipped
  EXPECT_EQ(sessions[0]["idempotencyKey"], keys_before[1]["idempotencyKey"]);
  EXPECT_EQ(sessions[0]["idempotencyKey"], "desktop-" + second->id);
  EXPECT_EQ(progress_.front().first, 1000);  // the first file counted at once
}

// Several files at once: their sessions opened in list order, up to
// FILES_IN_FLIGHT of them open together, their PUTs side by side and never
// more than CONCURRENCY of them for the whole send.
TEST_F(UploadEngineConcurrency, FilesGoSideBySideWithinTheSendsLimits) {
  svc_.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay_reply"}, {"delayMs", 60}, {"count", -1}});
  std::vector<std::shared_ptr<const LocalFile>> files;
  for (int i = 0; i < 10; ++i) files.push_back(make_file("küçük-" + std::to_string(i) + ".jpg", 3000 + i));
  files.push_back(make_file("büyük.bin", 9 * PART + 7));
  files.push_back(make_file("son.txt", 1));
  auto d = delivery(files);
  ASSERT_TRUE(run(d).has_value());
  expect_assembled(d);

  struct Span {
    std::uint64_t arrival, reply;
  };
  std::vector<std::pair<std::string, Span>> creations;  // idempotency key, in arrival order
  std::map<std::string, Span> open;                     // session → creation's arrival to completion's reply
  std::vector<std::pair<std::string, Span>> puts;       // session of each PUT
  std::map<std::string, std::string> session_of_key;
  for (const auto& r : svc_.requests()) {
    Span span{r["arrival"].get<std::uint64_t>(), r["reply"].get<std::uint64_t>()};
    const std::string path = r["path"];
    if (r["method"] == "PUT" && path.rfind("/storage/", 0) == 0) {
      puts.emplace_back(path.substr(9, path.rfind('/') - 9), span);
    } else if (r["method"] == "POST" && path.size() > 16 && path.compare(path.size() - 16, 16, "/upload-sessions") == 0) {
      creations.emplace_back(r["idempotencyKey"].get<std::string>(), span);
    } else if (r["method"] == "POST" && path.find("/upload-sessions/") != std::string::npos &&
               path.size() > 9 && path.compare(path.size() - 9, 9, "/complete") == 0 &&
               path.find("/parts/") == std::string::npos) {
      const auto from = path.find("/upload-sessions/") + 17;
      open[path.substr(from, path.size() - 9 - from)].reply = span.reply;
    } else if (path.find("/parts/sign") != std::string::npos) {
      EXPECT_LE(r["body"]["partNumbers"].size(), static_cast<std::size_t>(SIGN_BATCH));
    }
  }
  // Sessions in list order, each asked for once the one before it had its reply.
  std::sort(creations.begin(), creations.end(), [](const auto& a, const auto& b) { return a.second.arrival < b.second.arrival; });
  ASSERT_EQ(creations.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(creations[i].first, "desktop-" + files[i]->id) << "session " << i << " out of list order";
    if (i > 0) {
      EXPECT_GT(creations[i].second.arrival, creations[i - 1].second.reply);
    }
  }
  const Json transfer = svc_.transfer(*d.transfer_id);
  for (std::size_t i = 0; i < files.size(); ++i) open[transfer["sessions"][i]].arrival = creations[i].second.arrival;

  auto most_at_once = [](const std::vector<Span>& spans) {
    std::ptrdiff_t most = 0;
    for (const auto& s : spans) {
      most = std::max(most, std::count_if(spans.begin(), spans.end(), [&](const Span& o) {
                           return o.arrival <= s.arrival && s.arrival < o.reply;
                         }));
    }
    return most;
  };
  std::vector<Span> put_spans, open_spans;
  for (const auto& [session, span] : puts) put_spans.push_back(span);
  for (const auto& [session, span] : open) open_spans.push_back(span);
  EXPECT_LE(most_at_once(put_spans), CONCURRENCY) << "more PUTs at once than the send allows";
  EXPECT_LE(most_at_once(open_spans), FILES_IN_FLIGHT);
  EXPECT_GE(most_at_once(open_spans), 2) << "the files went one at a time";
  // PUTs of different files on the network together.
  bool side_by_side = false;
  for (const auto& [a, sa] : puts) {
    for (const auto& [b, sb] : puts) side_by_side |= a != b && sb.arrival > sa.arrival && sb.arrival < sa.reply;
  }
  EXPECT_TRUE(side_by_side) << "no two files had PUTs in flight together";
}

// Parts that storage took are kept with their ETags before they are verified;
// the next run verifies them with those ETags and sends only what the service
// does not take.
TEST_F(UploadEngineConcurrency, StoredPartsAreVerifiedRatherThanSentAgain) {
  struct Case {
    const char* what;
    bool damage;               // one recorded ETag is not storage's
    std::multiset<int> again;  // parts PUT by the second run
  } cases[] = {
      {"every ETag right", false, {}},
      {"one ETag wrong", true, {2}},
  };
  for (const auto& c : cases) {
    auto f = make_file("üç-parça.bin", 3 * PART - 10);
    auto d = delivery({f});
    svc_.clear_faults();
    svc_.add_fault({{"path", "/parts/complete$"}, {"action", "status"}, {"status", 503}, {"count", -1}});
    EXPECT_THROW(run(d), ApiError) << c.what;
    ASSERT_EQ(d.stored.count(f->id), 1u) << c.what;
    const auto kept = d.stored.at(f->id);
    EXPECT_EQ(kept.size(), 3u) << c.what;
    for (const auto& [n, etag] : kept) EXPECT_EQ(etag.front(), '"') << "storage's ETag, quotes and all";
    if (c.damage) d.stored[f->id][2] = "\"0000\"";

    svc_.clear_faults();
    svc_.clear_requests();
    ASSERT_TRUE(run(d).has_value()) << c.what;
    expect_assembled(d);
    EXPECT_TRUE(d.stored.empty()) << "an uploaded file keeps no stored parts";
    std::multiset<int> again;
    for (const auto& r : requests_matching("PUT", "")) {
      const std::string path = r["path"];
      if (path.rfind("/storage/", 0) == 0) again.insert(std::stoi(path.substr(path.rfind('/') + 1)));
    }
    EXPECT_EQ(again, c.again) << c.what;
    auto checks = requests_matching("POST", "/parts/complete");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0]["body"]["parts"].size(), 3u) << "the stored parts were not verified first";
    EXPECT_EQ(checks[0]["body"]["parts"][0]["etag"], kept.at(1)) << c.what;
  }
}

TEST_F(UploadEngineConcurrency, ShareFailureIsRetriedAlone) {
  svc_.add_fault({{"path", "/public-share$"}, {"action", "status"}, {"status", 500}, {"count", 1}});
  auto d = delivery({make_file("s.bin", 10)});
  EXPECT_THROW(run(d), ApiError);
  EXPECT_TRUE(d.published);
  svc_.clear_requests();
  ASSERT_TRUE(run(d).has_value());
  auto all = svc_.requests();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_NE(all[0]["path"].get<std::string>().find("/public-share"), std::string::npos);
}

// A completion that took effect but whose reply was lost: the retry finds the
// session completed and neither sends a part nor completes it again.
TEST_F(UploadEngineConcurrency, ALostCompletionReplyIsNotRepeated) {
  auto d = delivery({make_file("c.bin", 2 * PART)});
  svc_.add_fault({{"method", "POST"}, {"path", "^/api/v1/workspaces/[^/]+/upload-sessions/[^/]+/complete$"},
                  {"action", "drop_after"}, {"count", 1}});
  EXPECT_THROW(run(d), ApiError);
  EXPECT_TRUE(d.uploaded.empty());
  svc_.clear_requests();
  ASSERT_TRUE(run(d).has_value());
  for (const auto& r : svc_.requests()) {
    const std::string path = r["path"];
    EXPECT_NE(r["method"], "PUT") << path;
    EXPECT_FALSE(path.size() > 9 && path.compare(path.size() - 9, 9, "/complete") == 0) << path;
  }
  expect_assembled(d);
}

// A session the service has let expire: its own message, and no part is signed.
TEST_F(UploadEngineConcurrency, AnExpiredSessionEndsTheFileBeforeAnyPart) {
  auto d = delivery({make_file("e.bin", 2 * PART)});
  const Json session{{"id", "s-expired"}, {"state", "EXPIRED"}, {"partSizeBytes", PART}, {"partCount", 2}};
  svc_.add_fault(Json{{"method", "GET"},
                      {"path", "/upload-sessions/[^/]+$"},
                      {"action", "status"},
                      {"status", 200},
                      {"body", Json{{"isSuccess", true}, {"data", Json{{"session", session}}}}}});
  try {
    run(d);
    ADD_FAILURE() << "no failure";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.message, SESSION_INVALID_MESSAGE);
  }
  EXPECT_TRUE(requests_matching("POST", "/parts/sign").empty());
  for (const auto& r : svc_.requests()) EXPECT_NE(r["method"], "PUT");
}

// A share reply without its link: the message, and the retry asks only for the share.
TEST_F(UploadEngineConcurrency, AShareReplyWithoutALinkIsRetriedAlone) {
  svc_.add_fault({{"method", "POST"}, {"path", "/public-share$"}, {"action", "status"}, {"status", 200},
                  {"body", Json{{"isSuccess", true}, {"data", Json{{"publicShare", Json{{"expiresAt", nullptr}}}}}}}});
  auto d = delivery({make_file("l.bin", 10)});
  try {
    run(d);
    ADD_FAILURE() << "no failure";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.message, SHARE_FAILED_MESSAGE);
  }
  EXPECT_TRUE(d.published);
  EXPECT_FALSE(d.url);
  svc_.clear_requests();
  ASSERT_TRUE(run(d).has_value());
  auto all = svc_.requests();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_NE(all[0]["path"].get<std::string>().find("/public-share"), std::string::npos);
}

// The link's expiry is the chosen lifetime from the engine's clock.
TEST_F(UploadEngineConcurrency, TheShareExpiresAfterTheChosenLifetime) {
  auto d = delivery({make_file("t.bin", 10)});
  d.days = 14;
  UploaderOptions o;
  o.clock.wall = [] { return 1830297600.0; };  // 2028-01-01T00:00:00Z
  o.scheduler_wait = 0.05;
  ASSERT_TRUE(Uploader(client_, std::make_shared<Event>(), o).run(d, {}).has_value());
  auto shares = requests_matching("POST", "/public-share");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0]["body"]["expiresAt"], "2028-01-15T00:00:00.000Z");
}

// A listed file whose path leads to another file when the send begins (the
// file, or its folder, swapped for a link to a private file of the same size
// and time): the file fails with its message and nothing of the other file,
// not even its fingerprint, reaches the service.
TEST_F(UploadEngineConcurrency, AFileSwappedForALinkAfterListingIsNotSent) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "its folder swapped" : "the file swapped");
    test::TempDir tree;
    const auto listed = tree.write("shared/x/rapor.bin", std::string(3 * PART, 'l'));
    const auto secret = tree.write("private/rapor.bin", std::string(3 * PART, 's'));
    auto file = std::make_shared<const LocalFile>(collect({listed.string()}).files.at(0));
    std::filesystem::last_write_time(secret, std::filesystem::last_write_time(listed));
    std::error_code made;
    if (folder) {
      std::filesystem::rename(listed.parent_path(), tree.path() / "shared" / "x.old");
      std::filesystem::create_directory_symlink(secret.parent_path(), listed.parent_path(), made);
    } else {
      std::filesystem::remove(listed);
      std::filesystem::create_symlink(secret, listed, made);
    }
    // Wine makes no symbolic links; the Linux run covers the swap.
    if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
    svc_.clear_requests();
    auto d = delivery({file});
    try {
      run(d);
      ADD_FAILURE() << "no failure";
    } catch (const UploadError& e) {
      EXPECT_EQ(e.code, FILE_CHANGED);
      EXPECT_EQ(e.message, file_changed_message("rapor.bin"));
    }
    EXPECT_TRUE(requests_matching("POST", "/upload-sessions").empty());
    for (const auto& r : svc_.requests()) EXPECT_NE(r["method"], "PUT");
  }
}

TEST_F(UploadEngineConcurrency, UnauthorizedRunsAndRefusedRecipients) {
  // A 401 during the parts signs out through the client and ends the run with status 401.
  svc_.add_fault({{"path", "/parts/sign$"}, {"action", "unauthorized"}, {"count", 1}});
  auto d = delivery({make_file("u.bin", 3 * PART)});
  try {
    run(d);
    ADD_FAILURE() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 401);
  }
  EXPECT_EQ(unauthorized_.load(), 1);

  // The recipients call is made without the session check.
  svc_.clear_faults();
  svc_.add_fault({{"path", "/recipients$"}, {"action", "unauthorized"}, {"count", 1}});
  auto r = delivery({make_file("v.bin", 5)});
  r.recipients = {Json{{"type", "EMAIL"}, {"email", "a@example.com"}}};
  try {
    run(r);
    ADD_FAILURE() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "RECIPIENTS_UNAVAILABLE");
    EXPECT_EQ(e.status, 401);
    EXPECT_FALSE(e.details.has_value());
  }
  EXPECT_EQ(unauthorized_.load(), 1);
  EXPECT_FALSE(r.recipients_added);

  // With recipients accepted: published, no link.
  auto ok = run(r);
  EXPECT_FALSE(ok.has_value());
  EXPECT_TRUE(r.recipients_added && r.published);
  EXPECT_TRUE(requests_matching("POST", "/public-share").empty());
}

TEST_F(UploadEngineConcurrency, CancelStopsARunningSendAndTakesBackUnfinishedAttempts) {
  svc_.add_fault({{"method", "PUT"}, {"path", "^/storage/"}, {"action", "delay"}, {"delayMs", 200}, {"count", -1}});
  auto d = delivery({make_file("c.bin", 40 * PART)});
  auto up = uploader();
  std::atomic<bool> started{false};
  std::exception_ptr failure;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    try {
      up.run(d, [&](std::int64_t done, std::int64_t, const std::string&) {
        if (done > 0) started = true;
      });
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
  auto stop_at = std::chrono::steady_clock::now();
  cancel_->set();
  bool stopped = test::wait_for([&] { return ended.load(); }, std::chrono::seconds(5));
  worker.join();
  std::cout << "stopped after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count() << " s\n";
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
  EXPECT_TRUE(d.uploaded.empty());
}

// Parts of 5 MiB: many reads of a part body go through the HTTP client, and a
// PUT's body is still on its way when the service answers.
class LargePartConcurrency : public UploadEngineConcurrency {
 protected:
  static constexpr std::int64_t BIG_PART = 5 * 1024 * 1024;
  LargePartConcurrency() : UploadEngineConcurrency(big_parts()) {}
  static test::DevServiceOptions big_parts() {
    test::DevServiceOptions o;
    o.part_size = BIG_PART;
    return o;
  }
};

TEST_F(LargePartConcurrency, LargePartsAndAShortLastPart) {
  auto d = delivery({make_file("large.bin", 2 * BIG_PART + 777)});
  ASSERT_TRUE(run(d).has_value());
  expect_assembled(d);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(requests_matching("PUT", "/1").size(), 1u);
  EXPECT_EQ(requests_matching("PUT", "/3").size(), 1u);
}

TEST_F(LargePartConcurrency, AnExpiredSignatureRefusedWhileTheBodyIsSentIsSeenAs403) {
  // The service refuses a PUT with an expired signature before it reads the
  // body: the refusal comes while megabytes of the part are still on their way.
  ASSERT_TRUE(log::setup(dir_.path() / "logs"));
  clock_lag_ = 300;  // the expired addresses look valid to the engine and go out
  struct Case {
    const char* what;
    int expired_signs;         // sign calls that give expired addresses (-1: all)
    const char* failure;       // nullptr: the send goes through
  } cases[] = {
      {"refused once, then signed anew", 1, nullptr},
      {"refused on every attempt", -1, "Parça yüklenemedi (HTTP 403)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc_.clear_faults();
    svc_.clear_requests();
    waits_.clear();
    svc_.add_fault({{"path", "/parts/sign$"}, {"action", "expire"}, {"count", c.expired_signs}});
    auto d = delivery({make_file("large.bin", 2 * BIG_PART + 777)});
    if (c.failure) {
      try {
        run(d);
        ADD_FAILURE() << "no failure";
      } catch (const UploadError& e) {
        EXPECT_EQ(e.message, c.failure);
      }
    } else {
      ASSERT_TRUE(run(d).has_value());
      expect_assembled(d);
    }
    std::size_t refused = 0;
    for (const auto& r : svc_.requests()) refused += r["method"] == "PUT" && r["status"] == 403 ? 1 : 0;
    EXPECT_GE(refused, 1u);
  }
  // A refusal is a status, never a dropped connection: nothing was logged as a transport failure.
  log::flush();
  std::string text = test::read_file(dir_.path() / "logs" / "desktop.log");
  EXPECT_EQ(text.find("yüklenemedi (deneme"), std::string::npos) << text;
}

// Signing and verification answered in-process; part PUTs go through the real
// HTTP client to a loopback storage that answers each with its ETag and a
// reply body far larger than anything the engine needs.
class HugeReplyStorage : public net::Session {
 public:
  static constexpr std::size_t REPLY_BYTES = 256u * 1024 * 1024;

  HugeReplyStorage() {
    server_.Put(".*", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      read([](const char*, std::size_t) { return true; });
      res.set_header("ETag", "\"stored\"");
      res.set_content_provider(REPLY_BYTES, "application/octet-stream",
                               [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(1 << 20, 'r');
                                 std::size_t n = std::min(length, chunk.size());
                                 if (!sink.write(chunk.data(), n)) return false;
                                 written += n;
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test::wait_for([this] { return server_.is_running(); });
  }
  ~HugeReplyStorage() override {
    server_.stop();
    thread_.join();
  }

  net::Response perform(const net::Request& r) override {
    if (r.method == "PUT") return http_->perform(r);
    Json body = Json::parse(r.body);
    Json data;
    if (r.url.find("/parts/sign") != std::string::npos) {
      Json parts = Json::array();
      for (int n : body["partNumbers"]) {
        parts.push_back(Json{{"partNumber", n},
                             {"url", "http://127.0.0.1:" + std::to_string(port_) + "/p/" + std::to_string(n)},
                             {"expiresAt", "2999-01-01T00:00:00.000Z"}});
      }
      data = Json{{"parts", parts}};
    } else {
      std::lock_guard lock(mutex);
      Json verified = Json::array();
      for (const auto& p : body["parts"]) {
        etags.push_back(p["etag"]);
        verified.push_back(p["partNumber"]);
      }
      data = Json{{"verified", verified}};
    }
    return net::Response{200, {}, Json{{"isSuccess", true}, {"data", data}}.dump()};
  }
  void set_default_header(const std::string& name, const std::string& value) override {
    http_->set_default_header(name, value);
  }

  std::atomic<std::size_t> written{0};
  std::mutex mutex;
  std::vector<std::string> etags;

 private:
  std::shared_ptr<net::Session> http_ = net::new_session();
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PartReplyConcurrency, StorageReplyBodiesAreNotKept) {
  auto storage = std::make_shared<HugeReplyStorage>();
  auto client = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, storage);
  test::TempDir dir;
  FileState state;
  state.workspace_id = "w";
  state.session_id = "s";
  state.file = std::make_shared<const LocalFile>(collect({dir.write("f.bin", std::string(3000, 'f')).string()}).files.at(0));
  state.part_size = 1000;
  state.part_count = 3;
  UploaderOptions o;
  o.scheduler_wait = 0.05;
  Uploader uploader(client, std::make_shared<Event>(), o);
  Progress progress(3000, nullptr);
  uploader.upload_missing_parts(state, progress);

  EXPECT_EQ(storage->etags, (std::vector<std::string>(3, "\"stored\"")));
  // Each reply was cut soon after its head: nowhere near the bodies the storage offered.
  EXPECT_LT(storage->written.load(), HugeReplyStorage::REPLY_BYTES);
}

}  // namespace
}  // namespace norv
