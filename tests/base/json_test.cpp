#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvalent/base/json.hpp"

namespace orvalent {
namespace {

TEST(Json, EncodeRefusesNumbersThatAreNotFinite) {
  struct Case {
    double v;
    std::string msg;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Json nested = {{"a", Json::array({1, Json::object({{"b", c.v}})})}};
    auto out = encodeJSON(nested);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.msg);
  }
  EXPECT_EQ(encodeJSON(Json{{"x", 1.5}}).value(), R"({"x":1.5})");
}

TEST(Json, KeysMatchWithoutLetterCaseAndLastWins) {
  auto j = parseJSON(R"({"Streams": 4, "STREAMS": 6, "other": true})").value();
  std::int64_t n = 0;
  ASSERT_TRUE(jsonread::get(j, "streams", n));
  EXPECT_EQ(n, 6);
  std::string s = "kept";
  ASSERT_TRUE(jsonread::get(j, "missing", s));
  EXPECT_EQ(s, "kept");
}

TEST(Json, WrongTypesAreErrorsNotExceptions) {
  auto j = parseJSON(R"({"n": 1.5, "big": 18446744073709551615, "s": 3, "b": "yes", "l": [1], "p": [[1, "x"]],
                        "nul": null})")
               .value();
  std::int64_t n = 7;
  EXPECT_FALSE(jsonread::get(j, "n", n));
  EXPECT_FALSE(jsonread::get(j, "big", n));
  ASSERT_TRUE(jsonread::get(j, "nul", n));  // null leaves the field alone
  EXPECT_EQ(n, 7);
  std::string s;
  EXPECT_FALSE(jsonread::get(j, "s", s));
  bool b = false;
  EXPECT_FALSE(jsonread::get(j, "b", b));
  std::vector<std::string> l;
  EXPECT_FALSE(jsonread::get(j, "l", l));
  std::vector<std::array<double, 2>> p;
  EXPECT_FALSE(jsonread::get(j, "p", p));
  EXPECT_FALSE(parseJSON("{").has_value());
  EXPECT_FALSE(parseJSON("{} x").has_value());
}

}  // namespace
}  // namespace orvalent
