/*
 * Checks the speed and remaining time worked out from reports of a time and a running byte count.
 * A table feeds each case to a new TransferRate and compares both figures, which may be absent.
 */
#include <gtest/gtest.h>

#include "app/transfer_rate.hpp"

namespace norv {
namespace {

struct Sample {
  double time;
  std::int64_t done;
};

TEST(TransferRate, MovingAverageOverTheLastSeconds) {
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    std::optional<double> speed;
    std::optional<std::int64_t> left;  // of a total of 10000
  };
  // The speed is the bytes gained over the window divided by its length. In the burst case the
  // window runs from 2 to 7 seconds: (5600 - 5100) / 5 = 100, and the 4400 bytes left take 44
  // seconds. In the last case 7000 / 1500 is about 4.7, given as 5.
  const std::vector<Case> cases = {
      {"nothing yet", {}, std::nullopt, std::nullopt},
      {"one sample", {{0, 100}}, std::nullopt, std::nullopt},
      {"too short a span", {{0, 0}, {1.5, 3000}}, std::nullopt, std::nullopt},
      {"steady", {{0, 0}, {1, 1000}, {2, 2000}}, 1000.0, 8},
      {"the start is the first report, not zero (a resumed send)", {{0, 6000}, {2, 8000}}, 1000.0, 2},
      // A burst at the start leaves the window after five seconds: only the
      // last seconds count, so the figure follows the present speed.
      {"old burst forgotten", {{0, 0}, {1, 5000}, {2, 5100}, {3, 5200}, {4, 5300}, {5, 5400}, {6, 5500}, {7, 5600}},
       100.0, 44},
      {"bytes taken back over the span", {{0, 5000}, {3, 4000}}, std::nullopt, std::nullopt},
      {"a dip inside the span does not show", {{0, 0}, {1, 2000}, {2, 1500}, {4, 4000}}, 1000.0, 6},
      {"a report older than the newest is ignored", {{0, 0}, {2, 2000}, {1, 9000}}, 1000.0, 8},
      {"all sent: no time left", {{0, 0}, {2, 10000}}, 5000.0, std::nullopt},
      {"a partial second rounds up", {{0, 0}, {2, 3000}}, 1500.0, 5},
  };
  for (const auto& c : cases) {
    TransferRate rate;
    for (const auto& s : c.samples) rate.add(s.time, s.done);
    auto speed = rate.speed();
    ASSERT_EQ(speed.has_value(), c.speed.has_value()) << c.what;
    if (speed) {
      EXPECT_DOUBLE_EQ(*speed, *c.speed) << c.what;
    }
    EXPECT_EQ(rate.seconds_left(10000), c.left) << c.what;
  }
}

TEST(TransferRate, ClearStartsANewRun) {
  TransferRate rate;
  rate.add(0, 0);
  rate.add(3, 3000);
  ASSERT_TRUE(rate.speed());
  rate.clear();
  rate.add(10, 0);
  // After clear only one sample is held, and a speed needs two.
  EXPECT_FALSE(rate.speed());
}

}  // namespace
}  // namespace norv
