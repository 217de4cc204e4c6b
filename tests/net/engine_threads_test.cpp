#include <gtest/gtest.h>

#include "orvalent/net/engine_threads.hpp"

namespace orvalent::net {
namespace {

TEST(Engine, ThreadsFollowTheProcessorsAllowed) {
  struct Case {
    unsigned cpus;
    unsigned threads;
  };
  for (auto [cpus, threads] : {Case{0, 2}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 4}, Case{64, 4}}) {
    EXPECT_EQ(engineThreads(cpus), threads) << cpus << " processors";
  }
}

}  // namespace
}  // namespace orvalent::net
