#pragma once

// The speed of a running send and the time it still needs, as a moving
// average over the last few seconds so that the figures do not jump with
// every part. Fed with (time, bytes done) samples in any order of arrival;
// not thread-safe (the Controller calls it under its state lock).
//
//   add(t, done) → samples of the last WINDOW seconds (plus the one just
//   before them, the start of the span)
//   speed()      = bytes gained over the span ÷ the span's length, once the
//                  span is MIN_SPAN long and the bytes grew
//   seconds_left = bytes still to send ÷ speed, rounded up

#include <cstdint>
#include <deque>
#include <optional>

namespace norv {

class TransferRate {
 public:
  static constexpr double WINDOW = 5.0;    // seconds averaged over
  static constexpr double MIN_SPAN = 2.0;  // seconds of samples before a figure is shown

  void add(double now, std::int64_t done);
  void clear() { samples_.clear(); }
  // Bytes per second, or absent while no figure is meaningful yet (too
  // short a span, nothing gained, bytes taken back over the whole span).
  [[nodiscard]] std::optional<double> speed() const;
  // Whole seconds until `total` at the present speed, at least 1; absent
  // without a speed or when nothing is left.
  [[nodiscard]] std::optional<std::int64_t> seconds_left(std::int64_t total) const;

 private:
  struct Sample {
    double time;
    std::int64_t done;
  };
  std::deque<Sample> samples_;
};

}  // namespace norv
