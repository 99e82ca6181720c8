#pragma once

// What the terminal commands write: the progress line of a send on standard
// error (only on a terminal), messages on standard error, results on
// standard output, and the texts they are made of.
//
// The progress line is one line redrawn in place ("\r" and blanks over what
// is left of the longer line before), at most once per interval, and wiped
// before any message and at the end, so that nothing of it stays on screen.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace norv {

// The standard streams of a command. The writers take UTF-8 text.
struct TerminalIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
};

// The process's own streams.
[[nodiscard]] TerminalIo process_io();

// "45 sn", "2 dk 5 sn", "1 sa 10 dk": the time a send still needs, as the
// window words it.
[[nodiscard]] std::string duration_text(double seconds);

// The progress line of the state's `progress` entry:
// "%42 · 1.2 GB / 3 GB · 12.5 MB/sn · yaklaşık 2 dk 5 sn kaldı"; the speed and
// time left once the program has a steady figure.
[[nodiscard]] std::string progress_text(const nlohmann::json& progress);

// "12 gün kaldı", "5 saat kaldı", "Süresi doldu": what a link has left at `now`.
[[nodiscard]] std::string link_left_text(double expires_at, double now);

// Local date and time "2025-03-14 09:05" of seconds since the epoch.
[[nodiscard]] std::string local_time_text(double seconds);

// The messages and the progress line of one command, from any thread.
class TerminalOutput {
 public:
  // `progress`: whether the line may be drawn at all (standard error is a
  // terminal and the command was not asked to be quiet).
  TerminalOutput(TerminalIo io, bool progress, Clock clock = {}, double interval = 0.25);

  // Whether the line may be drawn from now on (see the constructor).
  void set_progress(bool progress);
  // One message line on standard error (the line end is added).
  void message(std::string_view text);
  // Text on standard output, as it is.
  void result(std::string_view text);
  // Draws `progress` (the state's entry) unless the last drawing is less than
  // the interval ago; `force` draws in any case.
  void progress(const nlohmann::json& progress, bool force = false);
  // Wipes the line; later progress stays undrawn once `stop` is true.
  void clear_progress(bool stop = false);

 private:
  void wipe_locked();

  TerminalIo io_;
  bool progress_enabled_;
  Clock clock_;
  double interval_;
  std::mutex mutex_;
  std::size_t drawn_ = 0;  // characters of the line on screen, 0 when none
  std::optional<double> last_;
  bool stopped_ = false;
};

}  // namespace norv
