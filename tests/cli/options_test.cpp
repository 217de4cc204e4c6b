#include <gtest/gtest.h>

#include <set>
#include <string>

#include "options.hpp"
#include "support/man_page.hpp"

namespace orvalent::cli {
namespace {

TEST(Options, NamingNoTestSelectsAllFive) {
  auto all = parseOptions({"--server", "x", "--json"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->serverGiven && all->json);
  EXPECT_TRUE(all->settings.ping && all->settings.jitter && all->settings.down && all->settings.up &&
              all->settings.udp);
  auto some = parseOptions({"--down", "--udp"});
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->serverGiven);
  EXPECT_TRUE(some->settings.down && some->settings.udp);
  EXPECT_FALSE(some->settings.ping || some->settings.jitter || some->settings.up);
}

TEST(Options, IntervalsInHoursMinutesAndSeconds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"90", 90},        {"90s", 90},         {"15m", 900},         {"1h", 3600},        {"1h30m", 5400},
      {"1h0m5s", 3605},  {"2m30s", 150},      {"168h", 604800},     {"0s", 0},           {"", std::nullopt},
      {"s", std::nullopt}, {"1x", std::nullopt}, {"1h1h", std::nullopt}, {"30m1h", std::nullopt},
      {"1.5h", std::nullopt}, {"1H", std::nullopt}, {" 1h", std::nullopt}, {"1h ", std::nullopt},
      {"1d", std::nullopt}, {"9999999999s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInterval(c.text), c.seconds) << c.text;
  auto o = parseOptions({"--every", "1h30m", "--note", "x"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->every, 5400);
  EXPECT_EQ(o->settings.note, "x");
}

TEST(Options, TheManualPageHasAnEntryForEveryOption) {
  Options o;
  std::set<std::string> names;
  auto table = optionTable(o);
  for (const auto& f : table.flags()) {
    if (!f.name.empty()) names.insert(f.name);
  }
  EXPECT_EQ(testing::manPageFlags(ORVALENT_MAN_DIR "/orvalent-cli.1"), names);
}

}  // namespace
}  // namespace orvalent::cli
