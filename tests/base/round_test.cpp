/*
 * Checks that round2 keeps two decimals and sends halves away from zero: 0.125 gives 0.13, -0.125
 * gives -0.13.
 */
#include <gtest/gtest.h>

#include "orvalent/base/round.hpp"

namespace orvalent {
namespace {

TEST(Round2, HalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {{0.125, 0.13}, {-0.125, -0.13}, {1.234, 1.23}, {1.235, 1.24}, {0, 0}, {99.995, 100}, {12.5, 12.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round2(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvalent
