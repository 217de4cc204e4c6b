/*
 * Checks that a ScopeExit guard calls its function once when its scope ends, by exception and
 * after a move too, and not at all once released.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "orvalent/base/scope_exit.hpp"

namespace orvalent {
namespace {

// The guard keeps a reference to n, so the counter must outlive it.
auto countOnExit(int& n) {
  return ScopeExit([&n] { ++n; });
}

TEST(ScopeExit, RunsOnceOnEveryWayOut) {
  int runs = 0;
  { auto g = countOnExit(runs); }
  EXPECT_EQ(runs, 1);
  try {
    auto g = countOnExit(runs);
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    auto g = countOnExit(runs);
    auto moved = std::move(g);  // the moved-from guard runs nothing
    EXPECT_EQ(runs, 2);
  }
  EXPECT_EQ(runs, 3);
}

TEST(ScopeExit, ReleasedRunsNothing) {
  int runs = 0;
  {
    auto g = countOnExit(runs);
    g.release();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvalent
