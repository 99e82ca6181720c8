#include "app/transfer_rate.hpp"

#include <cmath>

namespace norv {

void TransferRate::add(double now, std::int64_t done) {
  // Reports of the part workers may come a little out of order: a sample
  // older than the newest one only replaces nothing.
  if (!samples_.empty() && now < samples_.back().time) return;
  if (!samples_.empty() && now == samples_.back().time) {
    samples_.back().done = done;
  } else {
    samples_.push_back({now, done});
  }
  // Keep the newest sample at or before the window's start: it opens the span.
  while (samples_.size() > 2 && samples_[1].time <= now - WINDOW) samples_.pop_front();
}

std::optional<double> TransferRate::speed() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  double span = last.time - first.time;
  if (span < MIN_SPAN) return std::nullopt;
  double gained = static_cast<double>(last.done - first.done);
  if (gained <= 0) return std::nullopt;
  return gained / span;
}

std::optional<std::int64_t> TransferRate::seconds_left(std::int64_t total) const {
  auto s = speed();
  if (!s || samples_.empty()) return std::nullopt;
  std::int64_t left = total - samples_.back().done;
  if (left <= 0) return std::nullopt;
  auto seconds = static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / *s));
  return seconds < 1 ? 1 : seconds;
}

}  // namespace norv
