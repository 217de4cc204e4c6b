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
