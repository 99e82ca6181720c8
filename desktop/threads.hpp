#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace norv {

// Starts a detached background thread named `name` (an empty name leaves it
// unnamed). Whatever escapes `body` is caught at the thread's top and logged
// as the background-failure record; the thread ends, the program goes on.
void start_thread(std::string name, std::function<void()> body);

// The name given to the calling thread by start_thread, or "?".
[[nodiscard]] std::string current_thread_name();

// A flag threads can wait on, with timed waits. Shared through shared_ptr.
class Event {
 public:
  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  void wait() const;
  // True when the event was set before the wait ended.
  bool wait_for(std::chrono::duration<double> timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Runs `action` once after `delay` on a background thread of its own,
// unless cancelled before. Destroying the handle does not cancel it.
class OneShotTimer {
 public:
  static std::shared_ptr<OneShotTimer> start(std::chrono::duration<double> delay, std::function<void()> action,
                                             std::string thread_name = "");
  void cancel();

 private:
  Event cancelled_;
};

}  // namespace norv
