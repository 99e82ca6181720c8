#include <atomic>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "threads.hpp"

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

}  // namespace
}  // namespace norv
