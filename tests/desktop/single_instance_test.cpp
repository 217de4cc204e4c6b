/*
 * Checks that a launch's arguments and working directory come back unchanged from encoding and
 * decoding, and that empty or truncated input is refused.
 */
#include <gtest/gtest.h>

#include "shell/single_instance.hpp"

namespace orvalent::desktop {
namespace {

TEST(Handover, RoundTrip) {
  // An empty argument, a line break and bytes outside UTF-8 must all survive.
  const Handover cases[] = {
      {{}, "/"},
      {{"orvalent://open?server=a.example", "two words", "", "line\nbreak", "\xff\xfe"}, "/home/u/my folder"},
  };
  for (const auto& h : cases) {
    auto back = decodeHandover(encodeHandover(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->workingDir, h.workingDir);
  }
  EXPECT_FALSE(decodeHandover(""));
  EXPECT_FALSE(decodeHandover(std::string("/tmp\0arg", 8)));  // cut short
}

}  // namespace
}  // namespace orvalent::desktop
