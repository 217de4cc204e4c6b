/*
 * Feeds uploadReport single messages and checks which ones yield a byte total and which yield
 * none.
 */
#include <gtest/gtest.h>

#include "orvalent/client/ws_streams.hpp"

namespace orvalent::client {
namespace {

TEST(UploadReport, TakesIntegerTotalsAndIgnoresEverythingElse) {
  struct Case {
    std::string text;
    bool binary;
    // An object without the member, or with null, counts as 0, while binary or malformed input
    // gives nullopt. 9007199254740993 is 2^53 + 1, which a double cannot hold, so parsing through
    // one would be off by one.
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"b":1048576})", false, 1048576},
      {R"({"B":42,"other":"x"})", false, 42},
      {R"({})", false, 0},
      {R"({"b":null})", false, 0},
      {R"( {"b":9007199254740993} )", false, 9007199254740993},
      {R"({"b":1048576})", true, std::nullopt},
      {R"({"b":"1048576"})", false, std::nullopt},
      {R"({"b":1.5})", false, std::nullopt},
      {R"({"b":-1e3})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
      {R"({"b":1)", false, std::nullopt},
      {R"({"b":1} trailing)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(uploadReport(c.binary, data), c.want) << c.text << (c.binary ? " (binary)" : "");
  }
}

}  // namespace
}  // namespace orvalent::client
