#include <gtest/gtest.h>

#include <vector>

#include "orvalent/client/api.hpp"
#include "orvalent/client/http_streams.hpp"

namespace orvalent::client {
namespace {

TEST(UploadBody, HandsOutThePayloadBlockOverAndOverUntil64MiB) {
  auto block = uploadPayload();
  ASSERT_EQ(block.size(), 1048576u);
  uploadBody body;
  body.n = std::make_shared<Counter>(7);
  std::vector<std::uint8_t> buf(700000);

  // A read never wraps past the end of the block: the second stops there and
  // the third starts again at the block's first byte.
  struct Step {
    std::size_t want, got, from;
  } steps[] = {{700000, 700000, 0}, {700000, 348576, 700000}, {100, 100, 0}};
  std::int64_t handed = 0;
  for (const auto& s : steps) {
    std::size_t got = body.Read(std::span(buf.data(), s.want));
    ASSERT_EQ(got, s.got);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), block.begin() + s.from));
    handed += static_cast<std::int64_t>(got);
    EXPECT_EQ(body.n->load(), 7 + handed);
  }
  EXPECT_EQ(body.off, 100);
  EXPECT_EQ(body.left, uploadRequestBytes - handed);

  while (body.left > 0) ASSERT_GT(body.Read(buf), 0u);
  EXPECT_EQ(body.left, 0);
  EXPECT_EQ(body.n->load(), 7 + uploadRequestBytes);
  EXPECT_EQ(body.Read(buf), 0u);  // the end, nothing more counted
  EXPECT_EQ(body.n->load(), 7 + uploadRequestBytes);
}

}  // namespace
}  // namespace orvalent::client
