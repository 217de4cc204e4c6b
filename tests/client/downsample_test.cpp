/*
 * Feeds downsample series of known shape and checks which points survive, how their coordinates
 * are rounded and that the input stays unchanged.
 */
#include <gtest/gtest.h>

#include "orvalent/client/downsample.hpp"

namespace orvalent::client {
namespace {

// y is twice x, so a kept point reveals its source index and a mismatched pair shows up.
results::Series numbered(std::size_t n) {
  results::Series s;
  for (std::size_t i = 0; i < n; ++i) s.push_back({static_cast<double>(i), static_cast<double>(i) * 2});
  return s;
}

TEST(Downsample, StrideAndCount) {
  // The stride is the point count divided by 300, rounded up: 601 gives 3, keeping indices 0, 3,
  // ... 600, which is 201 points. The last point may be dropped, as index 599 is for 600.
  struct Case {
    std::size_t in, stride, out;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {100, 1, 100}, {300, 1, 300}, {301, 2, 151},
               {600, 2, 300}, {601, 3, 201}, {6000, 20, 300}, {6001, 21, 286}};
  for (const auto& c : cases) {
    auto in = numbered(c.in);
    auto out = downsample(in);
    ASSERT_EQ(out.size(), c.out) << c.in << " points";
    EXPECT_LE(out.size(), seriesLimit);
    for (std::size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(out[k][0], static_cast<double>(k * c.stride)) << c.in << " points, kept point " << k;
      ASSERT_EQ(out[k][1], static_cast<double>(k * c.stride) * 2);
    }
    EXPECT_EQ(in.size(), c.in);  // the input is left alone
  }
}

TEST(Downsample, RoundsBothCoordinatesHalvesAwayFromZero) {
  // 0.125 and -0.375 are exact in binary, so they are true halves at two decimals.
  results::Series in{{0.125, 7}, {0.1, -0.375}, {1.0 / 3, 2.0 / 3}};
  auto out = downsample(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[0][0], 0.13);
  EXPECT_DOUBLE_EQ(out[1][1], -0.38);
  EXPECT_DOUBLE_EQ(out[2][0], 0.33);
  EXPECT_DOUBLE_EQ(out[2][1], 0.67);
  EXPECT_DOUBLE_EQ(in[0][0], 0.125);
}

}  // namespace
}  // namespace orvalent::client
