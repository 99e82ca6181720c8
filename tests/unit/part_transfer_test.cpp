// The part transfer against an in-process fake of the service's signing and
// verification calls and of storage, scripted per part: signing batches and
// reuse, the ETag rules, attempts with their back-off, re-signing after 403,
// rejected parts and cancellation.

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/api.hpp"
#include "base/files.hpp"
#include "test_support.hpp"
#include "send/uploader.hpp"

namespace norv {
namespace {

using namespace std::chrono_literals;

constexpr double NOW = 1'800'000'000.0;

class FakeService : public net::Session {
 public:
  // Per part, the outcomes of its PUTs in order: "ok", "500", "403", "drop", "noetag", "cancel", "mid".
  std::map<int, std::deque<std::string>> script;
  std::map<int, int> reject_times;  // how many verifications reject the part
  double sign_ttl = 3600;
  bool etag_in_sign = false;
  std::function<void()> on_cancel_script;  // what "cancel" does in the middle of a body
  std::function<void()> mid_body;          // what "mid" does after the first piece of a body
  std::function<void(int)> on_put;         // called with the part's number as each PUT begins
  // Called after on_put with the request itself (its stop event), before the body is read.
  std::function<void(int, const net::Request&)> before_body;
  std::function<void()> on_complete;       // called as each verification call arrives
  // Changes a verification reply before it goes out: (the batch's numbers, verified, rejected).
  std::function<void(const std::vector<int>&, Json&, Json&)> tamper;

  std::mutex mutex;
  std::vector<std::vector<int>> sign_calls;
  std::vector<Json> complete_calls;
  std::map<int, int> puts;
  std::map<int, std::string> stored;
  bool authorization_seen = false;

  net::Response perform(const net::Request& r) override {
    static const std::regex sign(R"(/upload-sessions/s1/parts/sign$)"), complete(R"(/upload-sessions/s1/parts/complete$)"),
        store(R"(^http://svc\.test/store/(\d+)\?sig=)");
    std::smatch m;
    if (r.method == "PUT" && std::regex_search(r.url, m, store)) return put(std::stoi(m[1]), r);
    Json body = r.has_body ? Json::parse(r.body) : Json();
    if (std::regex_search(r.url, sign)) {
      Json parts = Json::array();
      std::lock_guard lock(mutex);
      sign_calls.push_back(body["partNumbers"].get<std::vector<int>>());
      for (int n : sign_calls.back()) {
        Json p{{"partNumber", n}, {"url", "/store/" + std::to_string(n) + "?sig=SECRET" + std::to_string(n)},
               {"expiresAt", iso(NOW + sign_ttl)}};
        if (etag_in_sign) p["etag"] = "sign-" + std::to_string(n);
        parts.push_back(p);
      }
      return ok(Json{{"parts", parts}});
    }
    if (std::regex_search(r.url, complete)) {
      if (on_complete) on_complete();
      Json verified = Json::array(), rejected = Json::array();
      std::lock_guard lock(mutex);
      complete_calls.push_back(body["parts"]);
      for (const auto& p : body["parts"]) {
        int n = p["partNumber"];
        if (reject_times[n] > 0) {
          --reject_times[n];
          rejected.push_back(Json{{"partNumber", n}});
        } else {
          verified.push_back(n);
        }
      }
      if (tamper) {
        std::vector<int> batch;
        for (const auto& p : body["parts"]) batch.push_back(p["partNumber"]);
        tamper(batch, verified, rejected);
      }
      return ok(Json{{"verified", verified}, {"rejected", rejected}});
    }
    return net::Response{404, {}, "{}"};
  }
  void set_default_header(const std::string&, const std::string&) override {}

 private:
  static net::Response ok(const Json& data) {
    return net::Response{200, {}, Json{{"isSuccess", true}, {"data", data}}.dump()};
  }

  net::Response put(int n, const net::Request& r) {
    std::string action = "ok";
    {
      std::lock_guard lock(mutex);
      for (const auto& [name, value] : r.headers) authorization_seen |= name == "Authorization";
      ++puts[n];
      if (!script[n].empty()) {
        action = script[n].front();
        script[n].pop_front();
      }
    }
    if (on_put) on_put(n);
    if (before_body) before_body(n, r);
    std::string body;
    std::vector<char> buffer(65536);
    while (std::size_t count = r.body_reader(buffer.data(), buffer.size())) {
      body.append(buffer.data(), count);
      if (action == "cancel" && on_cancel_script) on_cancel_script();
      if (action == "mid" && mid_body) {
        mid_body();
        action = "ok";
      }
      if (action == "drop") throw net::TransportError(net::FailureKind::connection, "ConnectionError",
                                                      "reset by peer for http://svc.test/store/1?sig=SECRET1");
    }
    EXPECT_EQ(static_cast<std::int64_t>(body.size()), r.body_length);
    if (action == "500" || action == "403") return net::Response{std::stoi(action), {}, "no"};
    std::lock_guard lock(mutex);
    stored[n] = body;
    if (action == "noetag") return net::Response{200, {}, ""};
    return net::Response{200, {{"ETag", "\"put-" + std::to_string(n) + "\""}}, ""};
  }
};

class PartTransferConcurrency : public ::testing::Test {
 protected:
  void make_file(std::int64_t size, std::int64_t part_size) {
    content_.resize(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + (i * 7) % 26);
    auto path = dir_.write("f.bin", content_).string();
    state_.workspace_id = "w1";
    state_.session_id = "s1";
    // The record as the file list makes it: the file's size and modification time.
    auto listed = collect({path});
    state_.file = std::make_shared<const LocalFile>(listed.files.at(0));
    state_.part_size = part_size;
    state_.part_count = static_cast<int>((size + part_size - 1) / part_size);
    state_.verified.clear();
    state_.signatures.clear();
    state_.attempts.clear();
    state_.pending.clear();
  }

  Uploader uploader() {
    UploaderOptions o;
    o.sleeper = [this](double seconds, const Event& cancel) {
      {
        std::lock_guard lock(waits_mutex_);
        waits_.push_back(seconds);
      }
      if (on_wait_) on_wait_();
      return cancel.is_set();
    };
    o.jitter = [] { return 1.0; };
    o.clock.wall = [this] { return now_.load(); };
    o.scheduler_wait = 0.05;
    return Uploader(client_, cancel_, o);
  }

  std::string assembled() {
    std::string out;
    for (auto& [n, bytes] : service_->stored) out += bytes;
    return out;
  }

  test::TempDir dir_;
  std::string content_;
  FileState state_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<ApiClient> client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
  std::shared_ptr<Event> cancel_ = std::make_shared<Event>();
  std::atomic<double> now_{NOW};
  std::mutex waits_mutex_;
  std::vector<double> waits_;
  std::function<void()> on_wait_;  // called at every back-off wait
  std::vector<std::int64_t> seen_;
  std::mutex seen_mutex_;
  Progress progress_{0, nullptr};
};

TEST_F(PartTransferConcurrency, SendsEveryPartOnceAndVerifiesInBatches) {
  make_file(30 * 1000 + 17, 1000);  // 31 parts, the last one of 17 bytes
  Progress progress(static_cast<std::int64_t>(content_.size()), nullptr);
  uploader().upload_missing_parts(state_, progress);

  EXPECT_EQ(assembled(), content_);
  EXPECT_EQ(progress.done(), progress.total());
  EXPECT_FALSE(service_->authorization_seen);
  for (auto& [n, count] : service_->puts) EXPECT_EQ(count, 1) << n;
  std::size_t verified = 0;
  for (std::size_t i = 0; i < service_->complete_calls.size(); ++i) {
    const auto& batch = service_->complete_calls[i];
    EXPECT_LE(batch.size(), 11u);
    for (const auto& p : batch) EXPECT_EQ(p["etag"], "\"put-" + std::to_string(p["partNumber"].get<int>()) + "\"");
    verified += batch.size();
  }
  EXPECT_EQ(verified, 31u);
  EXPECT_EQ(state_.verified.size(), 31u);
  for (const auto& call : service_->sign_calls) EXPECT_LE(call.size(), 20u);
  EXPECT_LE(service_->sign_calls.size(), 8u);  // batches, not one call per part
}

TEST_F(PartTransferConcurrency, AllPartsVerifiedAlreadyMakesNoCall) {
  make_file(3000, 1000);
  state_.verified = {1, 2, 3};
  uploader().upload_missing_parts(state_, progress_);
  EXPECT_TRUE(service_->sign_calls.empty());
  EXPECT_TRUE(service_->puts.empty());
  EXPECT_TRUE(service_->complete_calls.empty());
}

TEST_F(PartTransferConcurrency, SigningBatchesPendingPartsAndReusesWhileValidForAMinute) {
  make_file(30 * 100, 100);
  for (int n = 2; n <= 30; ++n) state_.pending.push_back(n);
  auto up = uploader();
  (void)up.signed_part(state_, 1);
  std::vector<int> first = {1};
  for (int n = 2; n <= 20; ++n) first.push_back(n);
  ASSERT_EQ(service_->sign_calls.size(), 1u);
  EXPECT_EQ(service_->sign_calls[0], first);
  Signed s5 = up.signed_part(state_, 5);  // cached
  EXPECT_EQ(service_->sign_calls.size(), 1u);
  EXPECT_EQ(s5.url, "http://svc.test/store/5?sig=SECRET5");

  now_ = NOW + 3600 - 60;  // valid for exactly 60 s more: not enough
  (void)up.signed_part(state_, 5);
  ASSERT_EQ(service_->sign_calls.size(), 2u);
  std::vector<int> second = {5};
  for (int n = 21; n <= 30; ++n) second.push_back(n);  // expired ones still count as cached
  EXPECT_EQ(service_->sign_calls[1], second);
}

TEST_F(PartTransferConcurrency, EtagRules) {
  struct Case {
    bool etag_in_sign;
    std::string action;
    const char* expected_etag;  // nullptr: the file fails with ETAG_MISSING at once
  } cases[] = {
      {false, "ok", "\"put-1\""},
      {true, "ok", "sign-1"},
      {true, "noetag", "sign-1"},
      {false, "noetag", nullptr},
  };
  for (const auto& c : cases) {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
    service_->etag_in_sign = c.etag_in_sign;
    service_->script[1] = {c.action};
    make_file(500, 1000);
    Progress progress(500, nullptr);
    if (c.expected_etag) {
      uploader().upload_missing_parts(state_, progress);
      ASSERT_EQ(service_->complete_calls.size(), 1u);
      EXPECT_EQ(service_->complete_calls[0][0]["etag"], c.expected_etag);
      EXPECT_EQ(service_->complete_calls[0][0]["sizeBytes"], 500);
    } else {
      try {
        uploader().upload_missing_parts(state_, progress);
        ADD_FAILURE() << "no failure";
      } catch (const UploadError& e) {
        EXPECT_EQ(e.code, "ETAG_MISSING");
        EXPECT_EQ(e.message, ETAG_MISSING_MESSAGE);
      }
      EXPECT_EQ(service_->puts[1], 1);  // no further attempt
      EXPECT_EQ(progress.done(), 0);    // the bytes were taken back
      EXPECT_TRUE(service_->complete_calls.empty());
    }
  }
}

TEST_F(PartTransferConcurrency, AttemptsBackOffResignAfter403AndEndAtTheSixth) {
  struct Case {
    std::deque<std::string> script;
    int sign_calls;                 // for the one part
    std::vector<double> waits;
    const char* failure;            // nullptr: success
  } cases[] = {
      {{"500", "500", "ok"}, 1, {1, 2}, nullptr},
      {{"403", "ok"}, 2, {1}, nullptr},
      {{"500", "500", "500", "500", "500", "500"}, 1, {1, 2, 4, 8, 16}, "Parça yüklenemedi (HTTP 500)."},
      {{"drop", "drop", "drop", "drop", "drop", "drop"}, 1, {1, 2, 4, 8, 16},
       "Depolama sunucusuna (svc.test) bağlanılamadı. İnternet bağlantınızı veya güvenlik duvarını kontrol edip "
       "yeniden deneyin."},
  };
  for (const auto& c : cases) {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
    service_->script[1] = c.script;
    waits_.clear();
    make_file(700, 1000);
    Progress progress(700, nullptr);
    try {
      uploader().upload_missing_parts(state_, progress);
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_EQ(progress.done(), 700);
    } catch (const UploadError& e) {
      EXPECT_STREQ(e.message.c_str(), c.failure);
      EXPECT_EQ(e.message.find("SECRET"), std::string::npos);
      EXPECT_EQ(progress.done(), 0);
    }
    EXPECT_EQ(static_cast<int>(service_->sign_calls.size()), c.sign_calls) << c.script.size();
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(PartTransferConcurrency, RejectedPartsAreSentAgainAndCountAgainstTheSameAttempts) {
  make_file(2500, 1000);
  service_->reject_times[2] = 1;
  std::vector<std::int64_t> seen;
  std::mutex seen_mutex;
  Progress progress(2500, [&](std::int64_t done, std::int64_t) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(done);
  });
  uploader().upload_missing_parts(state_, progress);
  EXPECT_EQ(service_->puts[2], 2);
  EXPECT_EQ(progress.done(), 2500);
  EXPECT_EQ(assembled(), content_);
  EXPECT_TRUE(waits_.empty());  // a rejected part goes again without a wait
  bool fell = false;
  for (std::size_t i = 1; i < seen.size(); ++i) fell |= seen[i] < seen[i - 1];
  EXPECT_TRUE(fell);

  // Two rejections and four failed PUTs end the part at the fourth failed PUT.
  service_ = std::make_shared<FakeService>();
  client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
  service_->reject_times[1] = 2;
  service_->script[1] = {"ok", "ok", "500", "500", "500", "500", "ok"};
  make_file(500, 1000);
  Progress again(500, nullptr);
  EXPECT_THROW(uploader().upload_missing_parts(state_, again), UploadError);
  EXPECT_EQ(service_->puts[1], 6);

  // Six rejections end the file with its name and the part.
  service_ = std::make_shared<FakeService>();
  client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
  service_->reject_times[1] = 6;
  make_file(500, 1000);
  try {
    uploader().upload_missing_parts(state_, again);
    ADD_FAILURE() << "no failure";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.message, "f.bin: parça 1 doğrulanamadı.");
  }
}

TEST_F(PartTransferConcurrency, WorkersGoOnToTheNextPartsWhileTheSchedulerIsBusy) {
  // Parts 1 to 8 go through and part 1 is rejected. Parts 9 to 12 then hold
  // all four workers until the scheduler's thread applies that rejection, and
  // the progress callback that the rejection calls keeps it there. The parts
  // after them must still begin: a worker that finishes a part does not wait
  // for the scheduler to hand out the next one.
  make_file(20 * 1000, 1000);
  service_->reject_times[1] = 1;
  Event scheduler_held;
  service_->on_put = [&](int n) {
    if (n >= 9 && n <= 12) scheduler_held.wait_for(10s);
  };
  auto begun_after_twelve = [this] {
    std::lock_guard lock(service_->mutex);
    return service_->puts.upper_bound(12) != service_->puts.end();
  };
  // The scheduler reads the clock on each pass after handing out parts while
  // parts are pending: the first verification reply waits for one such pass
  // after its call went out.
  const auto scheduler = std::this_thread::get_id();
  std::atomic<int> passes{0};
  std::atomic<bool> first_call{true};
  service_->on_complete = [&] {
    int before = passes;
    if (first_call.exchange(false)) {
      EXPECT_TRUE(test::wait_for([&] { return passes > before; }));
    }
  };
  UploaderOptions o;
  o.jitter = [] { return 1.0; };
  o.scheduler_wait = 0.05;
  o.clock.wall = [&] {
    if (std::this_thread::get_id() == scheduler) ++passes;
    return NOW;
  };
  std::atomic<int> held{0};
  std::atomic<bool> went_on{false};
  Progress progress(20 * 1000, [&](std::int64_t, std::int64_t) {
    if (std::this_thread::get_id() != scheduler) return;
    ++held;
    EXPECT_FALSE(begun_after_twelve());
    scheduler_held.set();
    went_on = test::wait_for(begun_after_twelve);
  });
  Uploader(client_, cancel_, o).upload_missing_parts(state_, progress);
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(went_on) << "the workers waited for the scheduler to hand out the next parts";
  EXPECT_EQ(service_->puts[1], 2);
  EXPECT_EQ(assembled(), content_);
}

TEST_F(PartTransferConcurrency, SignsTheNextAddressesWhileThePartsBeforeThemAreHeld) {
  // Fifty parts: the first call signs 1 to 20 before any part goes. The PUTs
  // of parts 8 and on are held until part 21 has its address, and those of
  // parts 28 and on until part 41 has: the four workers are then all held,
  // so only a sign call made ahead of them, beside the parts, can let them go.
  constexpr int PARTS = 50;
  make_file(PARTS * 100, 100);
  auto has_address = [this](int n) {
    std::lock_guard lock(state_.lock);
    return state_.signatures.count(n) > 0;
  };
  std::atomic<bool> stuck{false};
  service_->on_put = [&](int n) {
    int wanted = n >= 28 ? 41 : (n >= 8 ? 21 : 0);
    if (wanted && !stuck && !test::wait_for([&] { return has_address(wanted); })) stuck = true;
  };
  Progress progress(PARTS * 100, nullptr);
  uploader().upload_missing_parts(state_, progress);

  EXPECT_FALSE(stuck) << "the next addresses were asked for only when a part lacked one";
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
  };
  EXPECT_EQ(service_->sign_calls, (std::vector<std::vector<int>>{range(1, 20), range(21, 40), range(41, 50)}));
  for (int n = 1; n <= PARTS; ++n) EXPECT_EQ(service_->puts[n], 1) << n;
  EXPECT_EQ(assembled(), content_);
}

TEST_F(PartTransferConcurrency, PartsGoOnWhileAVerificationCallIsHeld) {
  // The first verification call is held until storage has taken every part:
  // neither the workers nor the scheduler that hands them their parts may
  // wait for it.
  constexpr int PARTS = 40;
  make_file(PARTS * 100, 100);
  std::atomic<bool> first{true}, went_on{false};
  service_->on_complete = [&] {
    if (!first.exchange(false)) return;
    went_on = test::wait_for([this] {
      std::lock_guard lock(service_->mutex);
      return service_->stored.size() == static_cast<std::size_t>(PARTS);
    });
  };
  Progress progress(PARTS * 100, nullptr);
  uploader().upload_missing_parts(state_, progress);

  EXPECT_TRUE(went_on) << "the parts waited for a verification call";
  // The held call is recorded once its reply goes out, after the calls made beside it.
  std::size_t checked = 0;
  for (const auto& batch : service_->complete_calls) checked += batch.size();
  EXPECT_EQ(checked, static_cast<std::size_t>(PARTS));
  EXPECT_EQ(state_.verified.size(), static_cast<std::size_t>(PARTS));
  EXPECT_EQ(progress.done(), PARTS * 100);
  EXPECT_EQ(assembled(), content_);
}

TEST_F(PartTransferConcurrency, AFileThatChangedOrVanishedEndsAtOnceWithoutRetry) {
  namespace fs = std::filesystem;
  // Cuts the file and puts its modification time back, as a copy tool may.
  auto shorten = [](const std::string& path) {
    auto when = fs::last_write_time(path);
    fs::resize_file(path, 250'000);
    fs::last_write_time(path, when);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> before;     // before the upload starts
    std::function<void(const std::string&)> mid_body;   // while part 1's body is read
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }, nullptr},
      {"edited in place", [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + 5s); }, nullptr},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, nullptr},
      {"cut shorter, its time kept, while a part is sent", nullptr, shorten},
      {"rewritten while a part is sent", nullptr,
       [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + 5s); }},
  };
  for (const auto& c : cases) {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
    waits_.clear();
    make_file(4 * 200'000, 200'000);
    const std::string path = state_.file->path;
    if (c.before) c.before(path);
    if (c.mid_body) {
      service_->script[1] = {"mid"};
      service_->mid_body = [&] { c.mid_body(path); };
    }
    Progress progress(4 * 200'000, nullptr);
    try {
      uploader().upload_missing_parts(state_, progress);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const UploadError& e) {
      EXPECT_EQ(e.code, FILE_CHANGED) << c.what;
      EXPECT_EQ(e.message, "\"f.bin\" dosyası gönderim sırasında değişti veya okunamadı. Dosyayı listeden çıkarıp "
                           "yeniden ekleyin.")
          << c.what;
    }
    EXPECT_TRUE(waits_.empty()) << c.what;
    for (auto& [n, count] : service_->puts) EXPECT_LE(count, 1) << c.what << ": part " << n;
    EXPECT_TRUE(service_->complete_calls.empty() || c.mid_body) << c.what;
  }
}

// The process has no descriptor left when a part's file opens (another part
// of the program, or connections from outside, hold them all): a passing
// shortage, tried again after the back-off, never a changed file.
TEST_F(PartTransferConcurrency, ADescriptorShortageIsTriedAgainNotTakenForAChangedFile) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build checks each virtual call's object, and to look at its
  // memory it opens a pipe: with no descriptor free it takes every object for
  // a bad one. The other builds run this case.
  GTEST_SKIP() << "the sanitizer's memory probe needs the descriptors this case takes away";
#endif
  make_file(700, 1000);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  // No descriptor from the lowest free one up can be had until the first wait.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  on_wait_ = [saved] { setrlimit(RLIMIT_NOFILE, &saved); };
  Progress progress(700, nullptr);
  try {
    uploader().upload_missing_parts(state_, progress);
  } catch (const UploadError& e) {
    ADD_FAILURE() << e.message << " (" << e.code.value_or("") << ")";
  }
  EXPECT_EQ(waits_, std::vector<double>{1});
  EXPECT_EQ(service_->puts[1], 1);
  EXPECT_EQ(progress.done(), 700);
}

TEST_F(PartTransferConcurrency, VerificationRepliesCountOnlyTheBatchJustSent) {
  auto not_in = [](const std::vector<int>& batch, int n) {
    return std::find(batch.begin(), batch.end(), n) == batch.end();
  };
  struct Case {
    const char* what;
    std::function<void(const std::vector<int>&, Json&, Json&)> tamper;
    std::map<int, int> reject_times;
    std::map<int, int> puts;  // parts not named: one PUT
  } cases[] = {
      {"numbers of other parts rejected",
       [&](const std::vector<int>& batch, Json&, Json& rejected) {
         for (int n = 1; n <= 4; ++n) {
           if (not_in(batch, n)) rejected.push_back(Json{{"partNumber", n}});
         }
         rejected.push_back(Json{{"partNumber", 99}});
       },
       {},
       {}},
      {"numbers outside the batch verified",
       [&](const std::vector<int>&, Json& verified, Json&) {
         verified.push_back(0);
         verified.push_back(99);
       },
       {},
       {}},
      {"one rejection named twice",
       [](const std::vector<int>&, Json& verified, Json& rejected) {
         Json copy = rejected;
         for (auto& r : copy) rejected.push_back(r);
         Json again = verified;
         for (auto& v : again) verified.push_back(v);
       },
       {{2, 1}},
       {{2, 2}}},
  };
  for (const auto& c : cases) {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
    service_->tamper = c.tamper;
    service_->reject_times = c.reject_times;
    make_file(3500, 1000);  // four parts
    Progress progress(3500, nullptr);
    uploader().upload_missing_parts(state_, progress);
    EXPECT_EQ(progress.done(), 3500) << c.what;
    EXPECT_EQ(state_.verified, (std::set<int>{1, 2, 3, 4})) << c.what;
    for (int n = 1; n <= 4; ++n) {
      int expected = c.puts.count(n) ? c.puts.at(n) : 1;
      EXPECT_EQ(service_->puts[n], expected) << c.what << ": part " << n;
    }
    EXPECT_EQ(assembled(), content_) << c.what;
  }
}

TEST_F(PartTransferConcurrency, VerificationPartNumbersMustBeWholeNumbersOfAPart) {
  // Part 3's verification named in another form: a number past int's range
  // (which a narrowing read would take for 3) names no part; a number with a
  // fraction, or one too large for any integer, is a reply the engine cannot read.
  auto replace_three = [](Json value) {
    return [value](const std::vector<int>&, Json& verified, Json&) {
      for (auto& v : verified) {
        if (v == 3) v = value;
      }
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::vector<int>&, Json&, Json&)> tamper;
    bool unreadable;
    std::set<int> verified;  // when readable
  } cases[] = {
      {"2^32 + 3", replace_three(Json(std::uint64_t{4294967299})), false, {1, 2, 4}},
      {"-(2^32) + 3", replace_three(Json(std::int64_t{-4294967293})), false, {1, 2, 4}},
      {"3.5", replace_three(Json(3.5)), true, {}},
      {"1e300", replace_three(Json(1e300)), true, {}},
      {"a rejection of 2^32 + 2",
       [](const std::vector<int>&, Json&, Json& rejected) {
         rejected.push_back(Json{{"partNumber", std::uint64_t{4294967298}}});
       },
       false, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_shared<ApiClient>("http://svc.test", "tok", nullptr, service_);
    service_->tamper = c.tamper;
    make_file(3500, 1000);  // four parts, verified in one batch
    Progress progress(3500, nullptr);
    if (c.unreadable) {
      EXPECT_THROW(uploader().upload_missing_parts(state_, progress), std::runtime_error) << c.what;
      EXPECT_EQ(state_.verified.count(3), 0u) << c.what;
      continue;
    }
    uploader().upload_missing_parts(state_, progress);
    EXPECT_EQ(state_.verified, c.verified) << c.what;
    EXPECT_EQ(service_->puts[2], 1) << c.what;
  }
}

TEST_F(PartTransferConcurrency, AFailingFileDoesNotWaitForABackOffOfItsOtherParts) {
  make_file(4000, 1000);
  service_->script[1] = {"500", "ok"};  // part 1 waits before its second attempt...
  service_->script[2] = {"noetag"};     // ...while part 2 ends the file
  UploaderOptions o;
  o.sleeper = [](double, const Event& stop) { return stop.wait_for(std::chrono::seconds(60)); };
  o.jitter = [] { return 1.0; };
  o.clock.wall = [] { return NOW; };
  Uploader up(client_, cancel_, o);
  Progress progress(4000, nullptr);
  std::atomic<bool> ended{false};
  std::exception_ptr failure;
  std::thread scheduler([&] {
    try {
      up.upload_missing_parts(state_, progress);
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  bool in_time = test::wait_for([&] { return ended.load(); });
  scheduler.join();
  EXPECT_TRUE(in_time) << "the file's failure waited for the back-off";
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "ETAG_MISSING");
  }
}

TEST_F(PartTransferConcurrency, APartStoredRightAfterAFailedOneIsKept) {
  // Part 5 fails and part 6 is stored, and both results wait for the
  // scheduler together, the failure first: the scheduler is kept away, in
  // the report of the first part that storage took, from before part 5 goes
  // until part 6's worker has gone on to a later part. Part 6 goes only once
  // part 5's worker has gone on. Parts 2, 3 and those after 6 hold their
  // workers until the file stops.
  make_file(12 * 1000, 1000);
  service_->script[5] = {"noetag"};
  std::mutex threads_mutex;
  std::map<int, std::thread::id> thread_of;
  // Whether the worker of part `earlier` has begun a later part (so its result is in).
  auto went_on = [&](int earlier) {
    std::lock_guard lock(threads_mutex);
    auto it = thread_of.find(earlier);
    if (it == thread_of.end()) return false;
    for (const auto& [n, id] : thread_of) {
      if (n > earlier && id == it->second) return true;
    }
    return false;
  };
  service_->on_put = [&](int n) {
    std::lock_guard lock(threads_mutex);
    thread_of[n] = std::this_thread::get_id();
  };
  std::atomic<bool> scheduler_away{false};
  service_->before_body = [&](int n, const net::Request& r) {
    if (n == 2 || n == 3 || n > 6) {
      EXPECT_TRUE(test::wait_for([&] { return r.stop && r.stop->is_set(); })) << n;
    } else if (n == 5) {
      EXPECT_TRUE(test::wait_for([&] { return scheduler_away.load(); }));
    } else if (n == 6) {
      EXPECT_TRUE(test::wait_for([&] { return went_on(5); })) << "part 5 never ended";
    }
  };
  std::mutex stored_mutex;
  std::set<int> stored;
  state_.on_stored = [&](int n, const std::string& etag) {
    if (!scheduler_away.exchange(true)) {
      EXPECT_TRUE(test::wait_for([&] { return went_on(6); })) << "part 6 never ended";
    }
    std::lock_guard lock(stored_mutex);
    stored.insert(n);
    EXPECT_EQ(etag, "\"put-" + std::to_string(n) + "\"");
  };
  Progress progress(12 * 1000, nullptr);
  try {
    uploader().upload_missing_parts(state_, progress);
    ADD_FAILURE() << "part 5 did not end the file";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "ETAG_MISSING");
  }
  EXPECT_EQ(service_->stored.count(6), 1u);
  EXPECT_EQ(stored.count(6), 1u) << "storage took part 6, yet it was not kept: a later run sends it again";
  EXPECT_EQ(stored.count(5), 0u);
}

TEST_F(PartTransferConcurrency, CancelDuringABodyTakesBytesBackAndVerifiesNothingMore) {
  make_file(8 * 200'000, 200'000);  // 8 parts, each read in several pieces
  service_->script[3] = {"cancel"};
  service_->on_cancel_script = [this] { cancel_->set(); };
  Progress progress(8 * 200'000, nullptr);
  EXPECT_THROW(uploader().upload_missing_parts(state_, progress), Cancelled);
  // Only parts whose PUT finished stay counted; the cancelled attempt's bytes were taken back.
  EXPECT_EQ(progress.done(), 200'000 * static_cast<std::int64_t>(service_->stored.size()));
  EXPECT_EQ(service_->stored.count(3), 0u);
  EXPECT_TRUE(service_->complete_calls.empty());
  EXPECT_EQ(service_->puts[3], 1);
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace norv
