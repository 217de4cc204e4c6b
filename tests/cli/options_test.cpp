/*
 * Checks how command-line words become an Options value or an error message. Argument vectors go
 * through parseOptions, and interval text also goes straight to parseInterval, so its grammar is
 * tested apart from the flag that carries it. Accepted input is judged by the resulting fields,
 * refused input by the exact message. The last test compares the option table with the manual
 * page, so the two have to change together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "options.hpp"
#include "support/man_page.hpp"

namespace orvalent::cli {
namespace {

// Options such as --server and --json do not count as naming a test, so all five stay selected.
// Once one test is named, the unnamed ones are off: --down --udp leaves ping, jitter and up false.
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
  // Units are lower case, run from larger to smaller and appear at most once, so 30m1h and 1h1h
  // fail. A bare number means seconds, and 1h30m gives 3600 + 30 * 60 = 5400. Zero is a valid
  // result, distinct from nullopt.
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

TEST(Options, TheFleetsListGoesWithNoRunAndAutoIsAChoiceNotAnAddress) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--list-servers"}, ""},
      {{"--list-servers", "--json", "--fleet", "http://f"}, ""},
      {{"--fleet=http://f", "--list-servers"}, ""},
      {{"--server", "auto"}, ""},
      {{"--server=auto", "--fleet", "http://f", "--ping", "--every", "15m", "--note", "x", "--json"}, ""},
      {{"--server", "auto", "--server", "http://s"}, ""},
      {{"--list-servers", "--ping"}, "option --list-servers does not go with --ping"},
      {{"--down", "--list-servers"}, "option --list-servers does not go with --down"},
      {{"--list-servers", "--history"}, "option --list-servers does not go with --history"},
      {{"--list-servers", "--clear-history"}, "option --list-servers does not go with --clear-history"},
      {{"--list-servers", "--every", "15m"}, "option --list-servers does not go with --every"},
      {{"--list-servers", "--note", "x"}, "option --list-servers does not go with --note"},
      {{"--list-servers", "--no-save"}, "option --list-servers does not go with --no-save"},
      {{"--list-servers", "--streams", "4"}, "option --list-servers does not go with --streams"},
      {{"--list-servers", "--proto", "http"}, "option --list-servers does not go with --proto"},
      {{"--list-servers", "--server", "auto"}, "option --list-servers does not go with --server"},
      {{"--list-servers", "--server", "http://s"}, "option --list-servers does not go with --server"},
      {{"--fleet", "http://f"}, "option --fleet needs --list-servers or --server auto"},
      {{"--fleet=", "--ping"}, "option --fleet needs --list-servers or --server auto"},
      {{"--server", "auto", "--server", "http://s", "--fleet", "http://f"},
       "option --fleet needs --list-servers or --server auto"},
      {{"--server", "auto", "--history"}, "option --server auto does not go with --history"},
      {{"--clear-history", "--server", "auto"}, "option --server auto does not go with --clear-history"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful parse.
      EXPECT_TRUE(o) << c.args[0] << ": " << o.error().message();
    } else {
      // ASSERT rather than EXPECT, because error() below needs a failed parse; a wrongly accepted
      // case ends the whole test.
      ASSERT_FALSE(o) << c.args[0];
      EXPECT_EQ(o.error().message(), c.error);
    }
  }
  auto automatic = parseOptions({"--server", "auto", "--fleet", "http://f"});
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(automatic->autoServer);
  EXPECT_FALSE(automatic->serverGiven) << "\"auto\" is no address";
  EXPECT_EQ(automatic->settings.server, "");
  EXPECT_EQ(automatic->fleet, "http://f");
  auto typed = parseOptions({"--server", "auto", "--server", "http://s"});
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->autoServer);
  EXPECT_EQ(typed->settings.server, "http://s");
}

TEST(Options, TheManualPageHasAnEntryForEveryOption) {
  Options o;
  std::set<std::string> names;
  auto table = optionTable(o);
  // Entries with an empty name are skipped. Comparing whole sets catches both an option the page
  // lacks and a page entry with no option behind it.
  for (const auto& f : table.flags()) {
    if (!f.name.empty()) names.insert(f.name);
  }
  EXPECT_EQ(testing::manPageFlags(ORVALENT_MAN_DIR "/orvalent-cli.1"), names);
}

}  // namespace
}  // namespace orvalent::cli
