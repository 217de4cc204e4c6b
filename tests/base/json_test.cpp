/*
 * Checks the JSON layer's promise that bad input comes back as an error value with a short
 * message. The tests cover encoding of non-finite numbers, typed reads of object fields, the
 * nesting limit in both parse functions, and the size of type errors. Reads fill a variable the
 * caller has already set, so a default survives when the key is missing or null.
 */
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
    // The number sits in an object within an array within an object, so a check of the top level
    // alone would miss it.
    Json nested = {{"a", Json::array({1, Json::object({{"b", c.v}})})}};
    auto out = encodeJson(nested);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.msg);
  }
  EXPECT_EQ(encodeJson(Json{{"x", 1.5}}).value(), R"({"x":1.5})");
}

TEST(Json, KeysMatchWithoutLetterCaseAndLastWins) {
  auto j = parseJson(R"({"Streams": 4, "STREAMS": 6, "other": true})").value();
  std::int64_t n = 0;
  // Both spellings match, and the later one in the text gives 6.
  ASSERT_TRUE(jsonread::get(j, "streams", n));
  EXPECT_EQ(n, 6);
  std::string s = "kept";
  ASSERT_TRUE(jsonread::get(j, "missing", s));
  EXPECT_EQ(s, "kept");
}

TEST(Json, WrongTypesAreErrorsNotExceptions) {
  auto j = parseJson(R"({"n": 1.5, "big": 18446744073709551615, "s": 3, "b": "yes", "l": [1], "p": [[1, "x"]],
                        "nul": null})")
               .value();
  std::int64_t n = 7;
  EXPECT_FALSE(jsonread::get(j, "n", n));
  // This is 2^64 - 1, which does not fit a signed 64-bit integer; it must be refused, not wrapped
  // to -1.
  EXPECT_FALSE(jsonread::get(j, "big", n));
  ASSERT_TRUE(jsonread::get(j, "nul", n));  // null leaves the field alone
  // Still the starting 7, so the two failed reads above did not write to n either.
  EXPECT_EQ(n, 7);
  std::string s;
  EXPECT_FALSE(jsonread::get(j, "s", s));
  bool b = false;
  EXPECT_FALSE(jsonread::get(j, "b", b));
  std::vector<std::string> l;
  EXPECT_FALSE(jsonread::get(j, "l", l));
  std::vector<std::array<double, 2>> p;
  EXPECT_FALSE(jsonread::get(j, "p", p));
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(parseJson("{} x").has_value());
}

TEST(Json, NestingDeeperThanTheLimitIsAnErrorValue) {
  // The inner value adds no level: depth 64 is the deepest text accepted and 65 the first refused.
  auto nested = [](int depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(64, "[", "]"), true},
      {nested(65, "[", "]"), false},
      {nested(64, "{\"a\":", "}"), true},
      {nested(65, "{\"a\":", "}"), false},
      {"{\"id\":" + nested(200000, "[", "]") + "}", false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
      // An unterminated deep prefix is refused before the parser sees it.
      {std::string(300000, '['), false},
  };
  for (const auto& c : cases) {
    auto j = parseJson(c.text);
    // Cut to 80 characters, or a failure would print hundreds of thousands of brackets.
    EXPECT_EQ(j.has_value(), c.ok) << c.text.substr(0, 80);
    // Picks out the huge texts. The 65-level ones have at most 391 characters and are checked for
    // refusal alone.
    if (!c.ok && c.text.size() > 1000) {
      EXPECT_EQ(j.error().message(), "json: nesting deeper than 64 levels");
    }
  }
}

TEST(Json, FirstValueKeepsTheDepthLimit) {
  // Reading stops after the first value, so trailing text that parseJson would refuse is accepted
  // here.
  EXPECT_EQ(parseFirstJson(R"({"a":[1]} trailing [[[ text)").value()["a"][0], 1);
  auto deep = parseFirstJson(std::string(300000, '[') + std::string(300000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 64 levels");
  EXPECT_FALSE(parseFirstJson("{"));
}

TEST(Json, TypeErrorsShowOnlyAShortExcerpt) {
  Json j = Json::object();
  j["s"] = std::string(1 << 20, 'x');
  Json big = Json::array();
  for (int i = 0; i < 100000; ++i) big.push_back(i);
  j["a"] = big;
  std::int64_t n = 0;
  auto e1 = jsonread::get(j, "s", n);
  ASSERT_FALSE(e1);
  EXPECT_LT(e1.error().message().size(), 160u);
  EXPECT_NE(e1.error().message().find("xxxx"), std::string::npos);
  auto e2 = jsonread::get(j, "a", n);
  ASSERT_FALSE(e2);
  EXPECT_LT(e2.error().message().size(), 160u);
  // The array's 100000 elements are replaced by a mark, while a string, as above, shows its
  // beginning.
  EXPECT_EQ(e2.error().message(), "json: cannot read array […] as integer for key \"a\"");
}

}  // namespace
}  // namespace orvalent
