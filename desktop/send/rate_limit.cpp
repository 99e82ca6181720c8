/*
 * Charges each take to a shared time account under the mutex, then sleeps outside it, so
 * concurrent takes queue behind one another's charges. A rate change restarts the account and
 * raises the generation, which tells a sleeping take that its charge is void. A take stopped while
 * waiting leaves its charge in place.
 */
#include "send/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace norv {

RateLimit::RateLimit(Clock clock, Sleeper sleeper) : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {
  if (!sleeper_) {
    sleeper_ = [](double seconds, const Event& stop) { return stop.wait_for(std::chrono::duration<double>(seconds)); };
  }
}

void RateLimit::set_rate(std::optional<double> bytes_per_second) {
  // The negated comparison also turns NaN into no limit.
  if (bytes_per_second && !(*bytes_per_second > 0 && std::isfinite(*bytes_per_second))) bytes_per_second.reset();
  const double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  rate_ = bytes_per_second;
  paid_until_ = now - BURST_SECONDS;  // what was taken at the old rate is settled; a full bucket
  ++generation_;
}

std::optional<double> RateLimit::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

bool RateLimit::take(std::size_t bytes, const Event& stop) {
  for (;;) {
    double mine = 0;
    double wait = 0;
    std::uint64_t generation = 0;
    {
      const double now = clock_.monotonic();
      std::lock_guard lock(mutex_);
      if (!rate_) return !stop.is_set();
      // At 1,000,000 bytes per second, 100,000 bytes from a full bucket move this to 0.05 s past
      // now; the bank then makes the sleep 0.075 s.
      paid_until_ = std::max(paid_until_, now - BURST_SECONDS) + static_cast<double>(bytes) / *rate_;
      mine = paid_until_;
      if (mine > now) mine += BANK_SECONDS;  // sleeps past its own time: credit for the takes after it
      wait = mine - now;
      generation = generation_;
    }
    bool again = false;
    while (wait > 0) {
      if (sleeper_(std::min(wait, MAX_WAIT_SECONDS), stop) || stop.is_set()) return false;
      const double now = clock_.monotonic();
      std::lock_guard lock(mutex_);
      if (generation_ != generation) {
        again = true;  // the rate changed: take again at the new one
        break;
      }
      // Measured afresh, so a sleep that ends early is continued.
      wait = mine - now;
    }
    if (!again) return !stop.is_set();
  }
}

std::optional<double> limit_bytes_per_second(const nlohmann::json& megabytes_per_second) {
  if (!megabytes_per_second.is_number()) return std::nullopt;
  const double value = megabytes_per_second.get<double>();
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  // 2.5 gives 2621440.
  return value * 1024.0 * 1024.0;
}

}  // namespace norv
