#pragma once

// The upload speed limit of a send: one token bucket shared by every PUT of
// the send, refilled by the clock. A PUT's body takes its bytes from it as
// they are handed to the network and sleeps (on the send's stop event, never
// spinning) while the bucket is behind. Signing and verification calls do not
// pass through it.
//
// The bucket is kept as the time at which everything taken so far has been
// paid for ("paid_until"), never more than BURST_SECONDS behind the clock
// (the most a full bucket holds). A take of n bytes moves it n / rate seconds
// on; when that passes the clock, the take sleeps until BANK_SECONDS after
// it, so that the takes that follow find credit and go without a sleep of
// their own: a few sleeps a second instead of one per block, and an
// oversleep of one thread is credit for the others rather than lost rate.
// Credit beyond the full bucket is not kept, so a pause in the send buys no
// burst above the limit afterwards.
//
// set_rate may be called from any thread while a send runs: takes that are
// waiting at the old rate give up their wait and take again at the new one.
// A wait lasts at most MAX_WAIT_SECONDS before the rate is looked at again, so
// a change reaches a running send well within a second.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/threads.hpp"

namespace norv {

class RateLimit {
 public:
  // Waits `seconds` on `stop`; true when `stop` was set. Tests pass one that
  // moves their clock on instead of waiting.
  using Sleeper = std::function<bool(double seconds, const Event& stop)>;

  static constexpr double BURST_SECONDS = 0.05;
  static constexpr double BANK_SECONDS = BURST_SECONDS / 2;
  static constexpr double MAX_WAIT_SECONDS = 0.25;

  explicit RateLimit(Clock clock = {}, Sleeper sleeper = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Bytes per second; absent (or not above zero): no limit.
  void set_rate(std::optional<double> bytes_per_second);
  [[nodiscard]] std::optional<double> rate() const;

  // Returns once `bytes` may go out at the current rate; false when `stop`
  // was set first. Any thread.
  bool take(std::size_t bytes, const Event& stop);

 private:
  Clock clock_;
  Sleeper sleeper_;
  mutable std::mutex mutex_;
  std::optional<double> rate_;
  double paid_until_ = 0;         // on clock_.monotonic()
  std::uint64_t generation_ = 0;  // raised by every set_rate
};

// The preference's value (MB/s, 1 MB = 1024 × 1024 bytes, as the window shows
// speeds) in bytes per second; absent for none or anything that is no positive number.
[[nodiscard]] std::optional<double> limit_bytes_per_second(const nlohmann::json& megabytes_per_second);

}  // namespace norv
