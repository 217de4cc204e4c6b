/*
 * Checks parseLaunchUrl against a table of links, each paired with the server address it must
 * yield or with nullopt for a refusal. Scheme case, host and path of the link do not matter, but
 * the server key is case-sensitive and its first value wins.
 */
#include <gtest/gtest.h>

#include "orvalent/client/launch.hpp"

namespace orvalent::client {
namespace {

// Makes a valid link of exactly size characters. The fixed part takes 41, so 2048 adds 2007
// letters; a smaller size than 41 would wrap the unsigned subtraction. 2048 is the longest
// accepted length.
std::string padded(std::size_t size) {
  std::string link = "orvalent://open?server=speed.example&pad=";
  link.append(size - link.size(), 'a');
  return link;
}

TEST(ParseLaunchURL, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"orvalent://open?server=speed.example", "https://speed.example"},
      {"orvalent://open?server=http%3A%2F%2Fspeed.example%3A8080%2F", "http://speed.example:8080"},
      {"orvalent://open?server=http://speed.example:8080/", "http://speed.example:8080"},
      {"ORVALENT://OPEN?server=HTTPS%3A%2F%2Fspeed.example", "https://speed.example"},
      {"OrValent://host/any/path?x=1&server=a.example&server=b.example", "https://a.example"},
      {"orvalent:?server=%20a.example%20", "https://a.example"},
      {padded(2048), "https://speed.example"},
      {padded(2049), std::nullopt},
      {"orvalent://open", std::nullopt},
      {"orvalent://open?server=", std::nullopt},
      {"orvalent://open?server", std::nullopt},
      {"orvalent://open?Server=speed.example", std::nullopt},
      {"orvalent://open?server=https%3A%2F%2Fspeed.example%2Fpath", std::nullopt},
      {"orvalent://open?server=ftp%3A%2F%2Fspeed.example", std::nullopt},
      {"orvalent://open?server=%zz", std::nullopt},
      {"https://open?server=speed.example", std::nullopt},
      {"orvalentx://open?server=speed.example", std::nullopt},
      {"orvalent open server", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cuts the text so that a failing padded link does not flood the output.
    EXPECT_EQ(parseLaunchUrl(c.text), c.want) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace orvalent::client
