/*
 * Feeds JSON server lists to serverListFromJson and checks which entries survive, how their text
 * is cleaned and how the rest are counted in dropped. A document without a list of servers is an
 * error, while a bad entry inside a list costs just that entry. Small builders assemble the JSON,
 * and tables of cases run through them one at a time. The last two tests cover nearest, which
 * picks an index by latency, and displayName, which picks the label to show.
 */
#include <gtest/gtest.h>

#include "orvalent/base/json.hpp"
#include "orvalent/client/servers.hpp"

namespace orvalent::client {
namespace {

Json listOf(Json entries) { return Json{{"servers", std::move(entries)}}; }

Json entry(Json url, Json name = "n", Json location = "l") {
  return Json{{"url", std::move(url)}, {"name", std::move(name)}, {"location", std::move(location)}};
}

TEST(ServerList, WhatIsNoListAtAllFails) {
  for (const char* text : {R"([])", R"("servers")", R"(null)", R"({})", R"({"servers":{}})", R"({"servers":"a"})",
                           R"({"servers":null})", R"({"servers":7})"}) {
    EXPECT_FALSE(serverListFromJson(parseJson(text).value())) << text;
  }
  auto empty = serverListFromJson(parseJson(R"({"Servers":[],"other":1})").value());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->servers.empty());
  EXPECT_EQ(empty->dropped, 0u);
}

TEST(ServerList, OnlyPlainHttpAddressesAreKeptAndNormalised) {
  struct Case {
    Json url;
    std::string want;  // empty: dropped
  } cases[] = {
      {"http://a.example", "http://a.example"},
      {"HTTPS://B.Example:8443/", "https://b.example:8443"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://speed_test.example.com", "https://speed_test.example.com"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"ws://c.example", ""},
      {"ftp://c.example", ""},
      {"http://user@c.example", ""},
      {"http://user:pw@c.example", ""},
      {"http://c.example/api", ""},
      {"http://c.example/?x=1", ""},
      {"http://c.example?x=1", ""},
      {"http://c.example#top", ""},
      {"http://c.example:0", ""},
      {"http://c.example:65536", ""},
      {"http://c.example:", ""},
      {"http://c.example:8o", ""},
      {"http://", ""},
      {"http:///x", ""},
      {"c.example", ""},
      {"//c.example", ""},
      {"", ""},
      {" http://c.example", ""},
      {"http://c.example ", ""},
      {"http://ex%61mple.com", ""},
      {"http://ex%0D%0Aample.com", ""},
      {"http://[v1.x]", ""},
      {"http://" + std::string(400, 'a') + ".example", ""},
      {"http://x." + std::string(100000, 'a'), ""},
      {7, ""},
      {nullptr, ""},
      {Json::array({"http://c.example"}), ""},
      {Json{{"url", "http://c.example"}}, ""},
  };
  for (const auto& c : cases) {
    // Each address sits alone in a new list, so neither the duplicate check nor the size limit can
    // be what drops it.
    auto list = serverListFromJson(listOf(Json::array({entry(c.url)})));
    ASSERT_TRUE(list) << c.url.dump();
    if (c.want.empty()) {
      EXPECT_TRUE(list->servers.empty()) << c.url.dump();
      EXPECT_EQ(list->dropped, 1u) << c.url.dump();
    } else {
      ASSERT_EQ(list->servers.size(), 1u) << c.url.dump();
      EXPECT_EQ(list->servers[0].url, c.want);
      EXPECT_EQ(list->dropped, 0u);
    }
  }
}

TEST(ServerList, EntriesThatAreNoObjectsAndDuplicatesAreDropped) {
  // Ten entries go in and three come out. The seven dropped are four that are no objects, two
  // repeats of the first address once case and trailing slashes are normalised, and one object
  // without an address.
  auto list = serverListFromJson(listOf(Json::array({
      "http://a.example", 5, nullptr, Json::array(), entry("http://a.example", "first"),
      entry("HTTP://A.example/", "again"), entry("http://a.example//", "and again"), entry("https://a.example", "tls"),
      Json{{"URL", "http://b.example"}}, Json{{"name", "no address"}},
  })));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->servers.size(), 3u);
  EXPECT_EQ(list->servers[0].url, "http://a.example");
  EXPECT_EQ(list->servers[0].name, "first");
  // The scheme takes part in the comparison, so the same host over https is not a duplicate.
  EXPECT_EQ(list->servers[1].url, "https://a.example");
  EXPECT_EQ(list->servers[2].url, "http://b.example");
  EXPECT_EQ(list->servers[2].name, "");
  EXPECT_EQ(list->dropped, 7u);
}

TEST(ServerList, AtMostThirtyTwoAreKeptAndTheRestCounted) {
  Json entries = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // Even numbers give good entries and odd ones bad, so the 32 kept are h0, h2 and so on up to
    // h62. The 968 dropped are 500 bad addresses and 468 good ones past the limit.
    entries.push_back(i % 2 == 0 ? entry("http://h" + std::to_string(i) + ".example") : entry("nope"));
  }
  auto list = serverListFromJson(listOf(entries));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->servers.size(), maxListed);
  EXPECT_EQ(list->servers.front().url, "http://h0.example");
  EXPECT_EQ(list->servers.back().url, "http://h62.example");
  EXPECT_EQ(list->dropped, 1000u - maxListed);
}

TEST(ServerList, NamesAndPlacesAreOneShortLineOfText) {
  // These are the UTF-8 bytes of U+FFFD, the replacement character. A control character becomes
  // one of these, and so does each broken byte: ff fe gives two, while the valid two-byte control
  // c2 9b gives one.
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {"Zürich 1", "Zürich 1"},
      {"  padded  ", "padded"},
      {"a\x1b[2Jb", "a" + bad + "[2Jb"},
      {"line\nbreak\ttab\x7f", "line" + bad + "break" + bad + "tab" + bad},
      {"c1\xc2\x9b" "x", "c1" + bad + "x"},
      {"bytes\xff\xfe", "bytes" + bad + bad},
      {std::string(100, 'x'), std::string(maxServerText, 'x')},
      {std::string(100, '\xE2') , std::string()},
      {7, ""},
      {true, ""},
      {nullptr, ""},
      {Json::object({{"a", 1}}), ""},
      {Json::array({"x"}), ""},
  };
  for (const auto& c : cases) {
    auto list = serverListFromJson(listOf(Json::array({entry("http://a.example", c.in, c.in)})));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->servers.size(), 1u);
    // An all-broken text is a row of replacement characters, as long as allowed.
    if (c.want.empty() && c.in.is_string()) {
      // A hundred lead bytes with nothing to follow them are a hundred errors, so the result is
      // replacement characters cut at maxServerText.
      std::string want;
      for (std::size_t i = 0; i < maxServerText; ++i) want += bad;
      EXPECT_EQ(list->servers[0].name, want);
      continue;
    }
    // The replace handler keeps the failure message printable; by default dump throws on strings
    // that are not valid UTF-8.
    EXPECT_EQ(list->servers[0].name, c.want) << c.in.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(list->servers[0].location, c.want);
  }
  std::string many;
  for (int i = 0; i < 100; ++i) many += "é";
  auto list = serverListFromJson(listOf(Json::array({entry("http://a.example", many)})));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->servers[0].name.size(), 2 * maxServerText) << "cut by characters, not bytes";
}

TEST(ServerList, NearestIsTheLowestMedianAndTiesKeepTheEarlier) {
  auto at = [](std::optional<double> median) {
    ServerLatency l;
    l.median = median;
    return l;
  };
  EXPECT_EQ(nearest({}), std::nullopt);
  EXPECT_EQ(nearest({at(std::nullopt), at(std::nullopt)}), std::nullopt);
  // Indexes 2 and 3 share the lowest median of 3.5 and the earlier wins. The missing median at
  // index 0 does not count as zero.
  EXPECT_EQ(nearest({at(std::nullopt), at(9), at(3.5), at(3.5), at(std::nullopt)}), 2u);
  EXPECT_EQ(nearest({at(0), at(1)}), 0u);
}

TEST(ServerList, DisplayNameIsTheNameElseTheHost) {
  EXPECT_EQ(displayName({"http://a.example:8080", "Frankfurt", "DE"}), "Frankfurt");
  EXPECT_EQ(displayName({"http://a.example:8080", "", "DE"}), "a.example");
  // The brackets of an IPv6 host stay, and the colons inside them are not taken for the start of a
  // port.
  EXPECT_EQ(displayName({"https://[::1]:8443", "", ""}), "[::1]");
  EXPECT_EQ(displayName({"https://10.0.0.1", "", ""}), "10.0.0.1");
}

}  // namespace
}  // namespace orvalent::client
