/*
 * Checks how the program registers itself on Linux as the handler of its link scheme: first the
 * text of the desktop entry, then the change to mimeapps.list that makes the entry the default.
 * Registration runs against temporary data and config directories, so the tests leave the user's
 * own settings alone.
 */
#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/temp_dir.hpp"

namespace orvalent::desktop {
namespace {

using orvalent::testing::readFile;
using orvalent::testing::TempDir;
using orvalent::testing::writeFile;

TEST(LinkHandlerEntry, QuotesTheProgramPath) {
  auto entry = linkHandlerEntry(R"(/opt/my "apps"/50% $off\orvalent-desktop)");
  ASSERT_TRUE(entry);
  // Two layers of escaping add up: quoting puts a backslash before a quote, dollar or backslash,
  // then the key file doubles each backslash. So one backslash in the path ends as four, and a
  // quote gets two in front. A percent sign is doubled because %u is a field code.
  EXPECT_NE(entry->find(R"(Exec="/opt/my \\"apps\\"/50%% \\$off\\\\orvalent-desktop" %u)" "\n"), std::string::npos)
      << *entry;
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/orvalent;\n"), std::string::npos);
  EXPECT_NE(entry->find("NoDisplay=true\n"), std::string::npos);
  // A line break would end the Exec line early, so such a path gives no entry.
  EXPECT_FALSE(linkHandlerEntry("/opt/a\nb"));
}

TEST(RegisterProtocol, WritesTheEntryAndMakesItTheDefault) {
  TempDir data, config;
  writeFile(config.path() / "mimeapps.list",
            "# kept\n[Default Applications]\ntext/html=firefox.desktop\n\n"
            "[Added Associations]\nx-scheme-handler/orvalent=other.desktop;\n");

  ASSERT_TRUE(registerProtocolAt("/usr/bin/orvalent-desktop", data.str(), config.str()));
  auto entryPath = data.path() / "applications" / linkHandlerId;
  std::string entry = readFile(entryPath);
  EXPECT_EQ(entry, *linkHandlerEntry("/usr/bin/orvalent-desktop"));
  std::string list = readFile(config.path() / "mimeapps.list");
  EXPECT_NE(list.find("# kept"), std::string::npos);
  EXPECT_NE(list.find("text/html=firefox.desktop\n"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/orvalent=orvalent-desktop-link.desktop\n"), std::string::npos) << list;
  // In the added associations the program goes to the front and the other handler stays behind it.
  EXPECT_NE(list.find("x-scheme-handler/orvalent=orvalent-desktop-link.desktop;other.desktop;\n"), std::string::npos)
      << list;

  // Again, from another place: the entry follows the program, nothing piles up.
  ASSERT_TRUE(registerProtocolAt("/home/u/build/orvalent-desktop", data.str(), config.str()));
  EXPECT_EQ(readFile(entryPath), *linkHandlerEntry("/home/u/build/orvalent-desktop"));
  std::string again = readFile(config.path() / "mimeapps.list");
  // The list names the entry's id and not the program's path, so moving the program changes only
  // the entry file.
  EXPECT_EQ(again, list);
}

TEST(RegisterProtocol, LeavesAnUnreadableListAlone) {
  TempDir data, config;
  // The group header is never closed, so parsing fails; the user's text must then stay as it was.
  writeFile(config.path() / "mimeapps.list", "this is [not a key file\n");
  auto r = registerProtocolAt("/usr/bin/orvalent-desktop", data.str(), config.str());
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(config.path() / "mimeapps.list"), "this is [not a key file\n");
}

}  // namespace
}  // namespace orvalent::desktop
