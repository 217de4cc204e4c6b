#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "orvalent/client/http_streams.hpp"
#include "orvalent/client/payload.hpp"

namespace orvalent::client {
namespace {

TEST(UploadBody, HandsOutThePayloadBlockOverAndOverUntil64MiB) {
  auto block = uploadPayload();
  ASSERT_EQ(block.size(), 1048576u);
  // Read copies what Next hands out in place; both must cut and count alike.
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "Next" : "Read");
    UploadBody body;
    body.n = std::make_shared<Counter>(7);
    std::vector<std::uint8_t> buf(700000);
    auto take = [&](std::size_t want) -> std::span<const std::uint8_t> {
      if (inPlace) return body.next(want);
      return std::span(buf.data(), body.read(std::span(buf.data(), want)));
    };

    // A piece never wraps past the end of the block: the second stops there
    // and the third starts again at the block's first byte.
    struct Step {
      std::size_t want, got, from;
    } steps[] = {{700000, 700000, 0}, {700000, 348576, 700000}, {100, 100, 0}};
    std::int64_t handed = 0;
    for (const auto& s : steps) {
      auto piece = take(s.want);
      ASSERT_EQ(piece.size(), s.got);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), block.begin() + static_cast<std::ptrdiff_t>(s.from)));
      if (inPlace) {
        EXPECT_EQ(piece.data(), block.data() + s.from);
      }
      handed += static_cast<std::int64_t>(piece.size());
      EXPECT_EQ(body.n->load(), 7 + handed);
    }
    EXPECT_EQ(body.off, 100);
    EXPECT_EQ(body.left, uploadRequestBytes - handed);

    while (body.left > 0) ASSERT_FALSE(take(buf.size()).empty());
    EXPECT_EQ(body.left, 0);
    EXPECT_EQ(body.n->load(), 7 + uploadRequestBytes);
    EXPECT_TRUE(take(buf.size()).empty());  // the end, nothing more counted
    EXPECT_EQ(body.n->load(), 7 + uploadRequestBytes);
  }
}

}  // namespace
}  // namespace orvalent::client
