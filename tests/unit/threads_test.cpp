/*
 * Checks named threads, one-shot timers and events whose watchers run an action when the event is
 * set. Results cross threads through atomics, and polling with a time limit replaces fixed waits
 * where the moment of completion is unknown.
 */
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "base/threads.hpp"

namespace norv {
namespace {

TEST(Threads, NamedThreadRunsAndSeesItsName) {
  std::atomic<bool> ok{false};
  start_thread("norv-test", [&] { ok = current_thread_name() == "norv-test"; });
  EXPECT_TRUE(test::wait_for([&] { return ok.load(); }));
}

TEST(Threads, TimerCancelledBeforeItFiresDoesNothing) {
  std::atomic<int> fired{0};
  auto timer = OneShotTimer::start(std::chrono::seconds(30), [&] { ++fired; });
  timer->cancel();
  auto quick = OneShotTimer::start(std::chrono::milliseconds(1), [&] { fired += 10; });
  // Exactly 10 means that only the quick timer ran; the cancelled one would have added 1.
  EXPECT_TRUE(test::wait_for([&] { return fired.load() == 10; }));
}

TEST(Threads, EventWaitForReportsWhetherItWasSet) {
  Event e;
  EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
  e.set();
  EXPECT_TRUE(e.wait_for(std::chrono::milliseconds(1)));
  e.clear();
  EXPECT_FALSE(e.is_set());
}

TEST(ThreadsConcurrency, EventWatchRunsOnEverySetUntilItEnds) {
  Event first, second;
  std::atomic<int> runs{0};
  {
    auto follow = first.on_set([&] { second.set(); });
    auto count = first.on_set([&] { ++runs; });
    EXPECT_FALSE(second.is_set());
    std::thread setter([&] { first.set(); });
    EXPECT_TRUE(second.wait_for(std::chrono::seconds(10)));  // a wait on the second wakes through the first
    setter.join();
    // Read without waiting: set runs its actions before it returns, and the setter has been
    // joined.
    EXPECT_EQ(runs.load(), 1);
    auto late = first.on_set([&] { runs += 10; });  // set already: runs at once
    EXPECT_EQ(runs.load(), 11);
  }
  first.set();  // the watches have ended
  EXPECT_EQ(runs.load(), 11);

  // Ending a watch waits for its running action, so what the action uses may go right after.
  Event slow;
  std::atomic<bool> in_action{false}, action_done{false};
  auto watch = std::make_unique<Event::Subscription>(slow.on_set([&] {
    in_action = true;
    // Keeps the action running long enough for the reset below to arrive in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    action_done = true;
  }));
  std::thread setter([&] { slow.set(); });
  ASSERT_TRUE(test::wait_for([&] { return in_action.load(); }));
  // Blocks until the action has returned, so action_done can be checked at once.
  watch.reset();
  EXPECT_TRUE(action_done.load());
  setter.join();
}

}  // namespace
}  // namespace norv
