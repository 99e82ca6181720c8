/*
 * Writes a command's output: results to stdout, messages and a progress line that redraws itself
 * to stderr. One mutex guards the writes and the width of the line now on screen, so messages and
 * results from different threads first wipe that line and never land in its middle. Reports closer
 * together than the interval are dropped, unless forced.
 */
#include "app/terminal_output.hpp"

#include <cmath>
#include <ctime>

#include "base/text.hpp"
#include "platform/console.hpp"

namespace norv {

using Json = nlohmann::json;

TerminalIo process_io() {
  TerminalIo io;
  io.out = [](std::string_view text) { platform::write_text(platform::Stream::out, text); };
  io.err = [](std::string_view text) { platform::write_text(platform::Stream::err, text); };
  io.out_is_terminal = platform::is_terminal(platform::Stream::out);
  io.err_is_terminal = platform::is_terminal(platform::Stream::err);
  return io;
}

// Precision falls as the time grows: 0.2 gives "1 sn", 125 gives "2 dk 5 sn", 754 gives just "12
// dk".
std::string duration_text(double seconds) {
  long long n = std::max(1LL, std::llround(seconds));
  if (n < 60) return std::to_string(n) + " sn";
  if (n < 3600) {
    long long m = n / 60, s = n % 60;
    return std::to_string(m) + " dk" + (m < 10 && s ? " " + std::to_string(s) + " sn" : "");
  }
  long long hours = n / 3600;
  long long mins = std::llround(static_cast<double>(n % 3600) / 60.0);
  // Rounding can fill the hour: 7190 seconds are 1 hour and 59.8 minutes, which must read "2 sa"
  // and not "1 sa 60 dk".
  if (mins == 60) {
    hours += 1;
    mins = 0;
  }
  return std::to_string(hours) + " sa" + (mins ? " " + std::to_string(mins) + " dk" : "");
}

std::string progress_text(const Json& p) {
  // The empty text tells progress() that there is nothing to draw.
  if (!p.is_object()) return {};
  std::string line = "%" + std::to_string(p.value("percent", 0LL));
  const std::string done = p.value("done", ""), total = p.value("total", "");
  if (!total.empty()) line += " · " + done + " / " + total;
  const Json speed = p.value("speed", Json());
  if (speed.is_string()) {
    line += " · " + speed.get<std::string>();
    const Json left = p.value("secondsLeft", Json());
    if (left.is_number() && left.get<double>() > 0) line += " · yaklaşık " + duration_text(left.get<double>()) + " kaldı";
  }
  return line;
}

// Days round down and hours round up: 90000 seconds left read as 1 day, 5400 as 2 hours.
std::string link_left_text(double expires_at, double now) {
  const double left = expires_at - now;
  if (left <= 0) return "Süresi doldu";
  const long long days = static_cast<long long>(std::floor(left / 86400));
  if (days >= 1) return std::to_string(days) + " gün kaldı";
  return std::to_string(std::max(1LL, static_cast<long long>(std::ceil(left / 3600)))) + " saat kaldı";
}

std::string local_time_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

TerminalOutput::TerminalOutput(TerminalIo io, bool progress, Clock clock, double interval)
    : io_(std::move(io)), progress_enabled_(progress), clock_(std::move(clock)), interval_(interval) {}

void TerminalOutput::set_progress(bool progress) {
  std::lock_guard lock(mutex_);
  progress_enabled_ = progress;
}

// The caller must hold `mutex_`, which is not recursive.
void TerminalOutput::wipe_locked() {
  if (drawn_ == 0) return;
  io_.err("\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
}

void TerminalOutput::message(std::string_view text) {
  std::lock_guard lock(mutex_);
  wipe_locked();
  std::string line(text);
  line += '\n';
  io_.err(line);
  last_.reset();  // the line comes back at the next report
}

void TerminalOutput::result(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Both streams may show on the same terminal, so the line on stderr goes first.
  wipe_locked();
  io_.out(text);
}

void TerminalOutput::progress(const Json& entry, bool force) {
  std::string line = progress_text(entry);
  if (line.empty()) return;
  std::lock_guard lock(mutex_);
  if (stopped_ || !progress_enabled_) return;
  const double now = clock_.monotonic();
  if (!force && last_ && now - *last_ < interval_) return;
  last_ = now;
  // Counted in characters, since "·" takes two bytes but one column.
  const std::size_t width = txt::char_count(line);
  std::string text = "\r" + line;
  // Going from 40 characters to 35 adds 5 spaces, which cover the old tail.
  if (width < drawn_) text += std::string(drawn_ - width, ' ');
  io_.err(text);
  drawn_ = width;
}

void TerminalOutput::clear_progress(bool stop) {
  std::lock_guard lock(mutex_);
  wipe_locked();
  // Nothing resets this: later progress reports are ignored, even forced ones, while messages
  // still appear.
  if (stop) stopped_ = true;
}

}  // namespace norv
