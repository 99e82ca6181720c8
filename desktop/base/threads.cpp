/*
 * Runs work on detached threads and lets threads signal each other through Event. set() raises the
 * flag, wakes the waiters, then runs the watchers' actions on the caller's thread; OneShotTimer is
 * a thread waiting on such an event, with cancelling as its signal. on_set() locks the watcher
 * list first and the flag second, so set() must let go of the flag's mutex before it locks the
 * list.
 */
#include "base/threads.hpp"

#include <exception>
#include <map>
#include <thread>

#include "base/log.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace norv {

namespace {
thread_local std::string t_thread_name;
}

void start_thread(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)]() mutable {
    t_thread_name = name;
#if defined(__linux__)
    // Linux takes at most 15 bytes plus the terminator and refuses a longer name; t_thread_name
    // keeps it whole.
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    try {
      body();
    } catch (...) {
      log::background_failure(name.empty() ? "?" : name, std::current_exception());
    }
  }).detach();
}

std::string current_thread_name() { return t_thread_name.empty() ? "?" : t_thread_name; }

// Held through shared_ptr, so a subscription may outlive its event and still be reset.
struct Event::Watchers {
  std::mutex mutex;  // held while actions run, so that ending a watch waits for its action
  std::map<std::uint64_t, std::function<void()>> actions;
  std::uint64_t next = 0;
};

Event::Event() : watchers_(std::make_shared<Watchers>()) {}
Event::~Event() = default;

Event::Subscription::~Subscription() { reset(); }

Event::Subscription::Subscription(Subscription&& other) noexcept
    : watchers_(std::move(other.watchers_)), id_(other.id_) {}

Event::Subscription& Event::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    watchers_ = std::move(other.watchers_);
    id_ = other.id_;
  }
  return *this;
}

void Event::Subscription::reset() {
  if (!watchers_) return;
  {
    std::lock_guard lock(watchers_->mutex);
    watchers_->actions.erase(id_);
  }
  watchers_.reset();
}

Event::Subscription Event::on_set(std::function<void()> action) const {
  // Declared before the lock, so that if the action throws, the mutex is free again when the
  // subscription's destructor locks it.
  Subscription subscription;
  std::lock_guard lock(watchers_->mutex);
  subscription.id_ = ++watchers_->next;
  subscription.watchers_ = watchers_;
  auto& stored = watchers_->actions[subscription.id_] = std::move(action);
  // The flag is read with the list locked, so a concurrent set() is not missed, though the action
  // may then run twice for it.
  if (is_set()) stored();
  return subscription;
}

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
  std::lock_guard lock(watchers_->mutex);
  for (auto& [id, action] : watchers_->actions) action();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

bool Event::wait_for(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

std::shared_ptr<OneShotTimer> OneShotTimer::start(std::chrono::duration<double> delay, std::function<void()> action,
                                                  std::string thread_name) {
  auto timer = std::make_shared<OneShotTimer>();
  // The thread's own copy of timer keeps cancelled_ alive after the caller drops the handle.
  start_thread(std::move(thread_name), [timer, delay, action = std::move(action)] {
    if (!timer->cancelled_.wait_for(delay)) action();
  });
  return timer;
}

void OneShotTimer::cancel() { cancelled_.set(); }

}  // namespace norv
