#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  struct Watchers;

 public:
  // A watch made by on_set. Once it has ended (destroyed or reset), its action
  // never runs again, not even on another thread.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();

   private:
    friend class Event;
    std::shared_ptr<Watchers> watchers_;
    std::uint64_t id_ = 0;
  };

  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  void wait() const;
  // True when the event was set before the wait ended.
  bool wait_for(std::chrono::duration<double> timeout) const;

  // Runs `action` each time the event is set while the subscription lasts,
  // on the thread that sets it, and at once when it is set already: so that
  // one event can wake a wait on another (set a second event, wake a poll).
  // Actions run one at a time and must be short; an action must not set,
  // watch or end a watch of this same event.
  [[nodiscard]] Subscription on_set(std::function<void()> action) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::shared_ptr<Watchers> watchers_;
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
