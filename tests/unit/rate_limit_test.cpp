// The send's speed limit on a clock the test moves: how long takes wait, that
// an idle stretch buys no burst, and that a new rate or a stop ends a wait.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "send/rate_limit.hpp"

namespace norv {
namespace {

// A clock that moves only when a take sleeps: each sleep moves it to the
// sleeper's own wake time (never back), as a real clock would be once every
// sleeper has woken. `on_sleep` runs before the clock moves.
struct FakeTime {
  std::atomic<double> now{1000};
  std::atomic<int> sleeps{0};
  std::function<void(double)> on_sleep;

  Clock clock() {
    Clock c;
    c.monotonic = [this] { return now.load(); };
    return c;
  }
  RateLimit::Sleeper sleeper() {
    return [this](double seconds, const Event& stop) {
      EXPECT_GT(seconds, 0);
      EXPECT_LE(seconds, RateLimit::MAX_WAIT_SECONDS);
      ++sleeps;
      if (on_sleep) on_sleep(seconds);
      const double target = now.load() + seconds;
      double seen = now.load();
      while (seen < target && !now.compare_exchange_weak(seen, target)) {
      }
      return stop.is_set();
    };
  }
};

TEST(RateLimit, TakesWaitForTheirBytesAtTheRate) {
  struct Case {
    const char* what;
    std::optional<double> rate;
    double idle_before;            // seconds the clock moves before the takes
    std::vector<std::size_t> takes;
    double elapsed;                // clock seconds the takes took
  } cases[] = {
      {"no limit", std::nullopt, 0, {1000000, 1000000}, 0},
      // A full bucket to begin with; a take that passes the clock sleeps
      // BANK_SECONDS past its own time.
      {"a burst of one take goes at once", 1000, 0, {50}, 0},
      {"ten takes of a second's bytes", 1000, 0, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       1.0 - RateLimit::BURST_SECONDS + RateLimit::BANK_SECONDS},
      {"the banked credit lets the next take go without a sleep", 1000, 0, {100, 20}, 0.05 + RateLimit::BANK_SECONDS},
      {"one take longer than the longest wait", 1000, 0, {3000}, 3.0 - RateLimit::BURST_SECONDS + RateLimit::BANK_SECONDS},
      {"an idle minute saves up no more than the bucket", 1000, 60, {1000, 1000},
       2.0 - RateLimit::BURST_SECONDS + RateLimit::BANK_SECONDS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTime time;
    RateLimit limit(time.clock(), time.sleeper());
    limit.set_rate(c.rate);
    time.now = time.now + c.idle_before;
    const double start = time.now;
    Event stop;
    for (auto bytes : c.takes) EXPECT_TRUE(limit.take(bytes, stop));
    EXPECT_NEAR(time.now - start, c.elapsed, 1e-9);
    if (!c.rate) {
      EXPECT_EQ(time.sleeps, 0);
    }
  }
}

TEST(RateLimit, ANewRateEndsTheWaitsOfTheOldOne) {
  struct Case {
    const char* what;
    std::optional<double> next;
    double elapsed;
  } cases[] = {
      // 10 000 bytes at 1000 B/s would wait 9.95 s; after the first sleep
      // (0.25 s) the limit goes, or goes up to 100 000 B/s.
      {"limit removed", std::nullopt, RateLimit::MAX_WAIT_SECONDS},
      {"limit raised", 100000,
       RateLimit::MAX_WAIT_SECONDS + 0.1 - RateLimit::BURST_SECONDS + RateLimit::BANK_SECONDS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTime time;
    RateLimit limit(time.clock(), time.sleeper());
    limit.set_rate(1000);
    bool changed = false;
    time.on_sleep = [&](double) {
      if (changed) return;
      changed = true;
      limit.set_rate(c.next);  // while the take sleeps
    };
    const double start = time.now;
    Event stop;
    EXPECT_TRUE(limit.take(10000, stop));
    EXPECT_NEAR(time.now - start, c.elapsed, 1e-9);
  }
}

TEST(RateLimit, AStopEndsTheWait) {
  FakeTime time;
  RateLimit limit(time.clock(), time.sleeper());
  limit.set_rate(1000);
  Event stop;
  time.on_sleep = [&](double) { stop.set(); };
  EXPECT_FALSE(limit.take(5000, stop));
  EXPECT_EQ(time.sleeps, 1);
  EXPECT_FALSE(limit.take(1, stop)) << "a stopped send takes nothing more";
}

TEST(RateLimit, RatesFromThePreference) {
  struct Case {
    nlohmann::json pref;
    std::optional<double> bytes;
  } cases[] = {
      {nullptr, std::nullopt}, {0, std::nullopt},          {-5, std::nullopt},
      {"5", std::nullopt},     {5, 5.0 * 1024 * 1024},      {2.5, 2.5 * 1024 * 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_bytes_per_second(c.pref), c.bytes) << c.pref.dump();
}

// Four PUTs take from one bucket at once: together they keep to the rate,
// each take is paid once, and none waits past its turn.
TEST(RateLimitConcurrency, ParallelTakesShareOneRate) {
  FakeTime time;
  RateLimit limit(time.clock(), time.sleeper());
  constexpr double RATE = 1 << 20;
  limit.set_rate(RATE);
  const double start = time.now;
  Event stop;
  std::vector<std::thread> puts;
  for (int i = 0; i < 4; ++i) {
    puts.emplace_back([&] {
      for (int n = 0; n < 64; ++n) EXPECT_TRUE(limit.take(16384, stop));
    });
  }
  for (auto& t : puts) t.join();
  // 4 × 64 × 16 KiB = 4 MiB at 1 MiB/s (four buckets of their own would
  // take a second). A sleeper that finds the clock moved by another wakes
  // later than it asked, by at most one wait.
  const double elapsed = time.now - start;
  EXPECT_GE(elapsed, 4.0 - RateLimit::BURST_SECONDS - 1e-9);
  EXPECT_LE(elapsed, 4.0 - RateLimit::BURST_SECONDS + RateLimit::MAX_WAIT_SECONDS);
}

}  // namespace
}  // namespace norv
