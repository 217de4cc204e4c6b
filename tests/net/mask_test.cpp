#include <gtest/gtest.h>

#include <vector>

#include "orvalent/net/mask.hpp"

namespace orvalent::net {
namespace {

// Lengths around the lane widths and the pair of lanes per step, at every
// offset into the key and with source and destination off any alignment.
TEST(Mask, BothWaysMatchTheBytewiseRule) {
  const std::array<std::uint8_t, 4> key{0xA5, 0x01, 0xFF, 0x3C};
  std::vector<std::uint8_t> src(5000 + 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
  using Fn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, const std::array<std::uint8_t, 4>&);
  for (Fn fn : {Fn{&maskCopy}, Fn{&maskCopyBaseline}}) {
    for (std::size_t n : {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 5000}) {
      for (std::size_t from = 0; from < 6; ++from) {
        std::vector<std::uint8_t> dst(n + 2, 0xEE);
        fn(dst.data() + 1, src.data() + 3, n, from, key);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(dst[i + 1], src[i + 3] ^ key[(from + i) & 3]) << "n " << n << " from " << from << " at " << i;
        }
        EXPECT_EQ(dst[0], 0xEE);
        EXPECT_EQ(dst[n + 1], 0xEE) << "wrote past the end, n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace orvalent::net
