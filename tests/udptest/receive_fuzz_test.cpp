// The fuzz target's checks on deterministic random inputs, so that they run in
// the normal suite also where clang and libFuzzer are not at hand.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/udp_receive_fuzz.hpp"

namespace orvalent::udptest {
namespace {

// Random bytes laid out as the target reads them: the sent count and rate, then
// datagrams (mode, length, bytes, receive time), mostly short so that one input
// holds many.
std::vector<std::uint8_t> randomInput(std::mt19937_64& rng) {
  std::vector<std::uint8_t> in;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(rng() % 2000, 3);
  put(rng() % 200, 2);
  for (auto n = rng() % 200; n > 0; --n) {
    auto pick = rng() % 10;
    std::uint64_t len = pick < 7 ? 20 + rng() % 45 : pick < 9 ? rng() % 2049 : 44;
    put(rng(), 1);
    put(len, 2);
    for (std::uint64_t i = 0; i < len; ++i) put(rng(), 1);
    put(rng() % 4 == 0 ? rng() : rng() % 1'000'000'000, 8);
  }
  return in;
}

TEST(ReceiveFuzz, RandomInputsKeepTheInvariants) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 400; ++i) {
    auto in = randomInput(rng);
    const char* broken = fuzz::receive(in.data(), in.size());
    ASSERT_EQ(broken, nullptr) << broken << " (input " << i << ")";
    broken = fuzz::liveFigures(in.data(), in.size());
    ASSERT_EQ(broken, nullptr) << broken << " (input " << i << ")";
  }
}

}  // namespace
}  // namespace orvalent::udptest
