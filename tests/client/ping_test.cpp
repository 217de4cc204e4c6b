/*
 * Checks pingStats against a table of hand-computed cases: jitter follows the order of
 * measurement, median, minimum and maximum do not, and the figures are rounded to two decimals.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvalent/client/ping.hpp"

namespace orvalent::client {
namespace {

TEST(PingStats, MedianMinMaxAndJitterOverTheMeasuredOrder) {
  struct Case {
    std::vector<double> samples;
    double median, min, max, jitter;
  } cases[] = {
      {{10, 30, 20}, 20, 10, 30, 15},  // jitter (20 + 10) / 2, not over the sorted order
      {{10, 20}, 20, 10, 20, 10},      // even count: the upper middle, no averaging
      {{7.5}, 7.5, 7.5, 7.5, 0},
      {{12.345}, 12.35, 12.35, 12.35, 0},
      {{12.344}, 12.34, 12.34, 12.34, 0},
      {{0.125, 0.5}, 0.5, 0.13, 0.5, 0.38},  // halves away from zero: 0.375 gives 0.38
      {{4, 1, 3, 2}, 3, 1, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    // Kept for comparison after the call: finding the median needs sorted values, but the caller's
    // samples must keep their order.
    auto before = c.samples;
    auto s = pingStats(c.samples);
    EXPECT_EQ(s.median, c.median);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    EXPECT_EQ(s.jitter, c.jitter);
    EXPECT_EQ(s.samples, static_cast<std::int64_t>(c.samples.size()));
    EXPECT_EQ(c.samples, before);
    // Figures that only the latency monitor fills in stay at zero here.
    EXPECT_EQ(s.p95 + s.p99 + s.seconds + s.now + s.elapsed, 0);
    EXPECT_EQ(s.timeouts, 0);
    EXPECT_TRUE(s.series.empty());
  }
}

}  // namespace
}  // namespace orvalent::client
