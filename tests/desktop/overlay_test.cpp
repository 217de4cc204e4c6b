/*
 * Checks how the page's files are found by name. One test reads the real page files, another
 * builds an overlay from two small lookup functions to see which layer answers and what error
 * comes back. The last one covers the step before that, turning an address into a file name.
 */
#include <gtest/gtest.h>

#include "shell/overlay.hpp"

namespace orvalent::desktop {
namespace {

TEST(Overlay, DesktopPageFirstSharedFilesSecond) {
  auto files = pageFiles();
  ASSERT_TRUE(files) << files.error().message();

  auto index = files->open("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("/desktop.js"), std::string_view::npos) << "the browser edition's index.html was served";
  for (const char* name : {"desktop.css", "desktop.js", "style.css", "chart.js", "shared.js", "app.js"}) {
    auto f = files->open(name);
    ASSERT_TRUE(f) << name << ": " << f.error().message();
    EXPECT_FALSE(f->empty()) << name;
  }
  // Dereferenced without a check because the loop above already stopped the test if chart.js could
  // not be opened.
  EXPECT_NE(files->open("chart.js")->find("createChart"), std::string_view::npos);
}

TEST(Overlay, FailuresComeFromTheSharedLayer) {
  Overlay o{FileTree([](std::string_view n) -> std::optional<std::string_view> {
              // a.txt is in both layers with different contents and b.txt only in the second, so
              // the two answers show the order of lookup.
              if (n == "a.txt") return "primary";
              return std::nullopt;
            }),
            FileTree([](std::string_view n) -> std::optional<std::string_view> {
              if (n == "a.txt" || n == "b.txt") return "fallback";
              return std::nullopt;
            })};
  EXPECT_EQ(*o.open("a.txt"), "primary");
  EXPECT_EQ(*o.open("b.txt"), "fallback");
  // A well-formed name that neither layer has is reported as absent, while a name with a parent
  // step, a leading slash, an empty part or no text at all is refused for its form.
  const std::pair<const char*, const char*> failures[] = {
      {"missing.txt", "open missing.txt: file does not exist"},
      {"../a.txt", "open ../a.txt: invalid argument"},
      {"/a.txt", "open /a.txt: invalid argument"},
      {"x//a.txt", "open x//a.txt: invalid argument"},
      {"", "open : invalid argument"},
  };
  for (auto [name, msg] : failures) {
    auto r = o.open(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), msg);
  }
}

TEST(PageFileOf, OnlyAddressesUnderTheOriginNameAFile) {
  constexpr std::string_view origin = "https://app.example.invalid";
  // Scheme and host match in any letter case, query and fragment are dropped, and escapes are
  // decoded, so %20 becomes a space; a broken escape gives nothing. Beginning with the origin's
  // text is not enough: a longer host or an added port is another origin.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://app.example.invalid/index.html", "index.html"},
      {"HTTPS://APP.EXAMPLE.INVALID/desktop.js?v=1#top", "desktop.js"},
      {"https://app.example.invalid", ""},
      {"https://app.example.invalid/", ""},
      {"https://app.example.invalid/a%20b.css", "a b.css"},
      {"https://app.example.invalid/%2e%2e/secret", "../secret"},  // the file tree refuses it
      {"https://app.example.invalid/bad%2", std::nullopt},
      {"https://app.example.invalid/bad%zz", std::nullopt},
      {"https://app.example.invalid.evil.example/index.html", std::nullopt},
      {"https://app.example.invalid:8443/index.html", std::nullopt},
      {"http://app.example.invalid/index.html", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals keeps an empty name, which is the origin itself, apart from no name at
  // all.
  for (const auto& [url, want] : cases) EXPECT_EQ(pageFileOf(url, origin), want) << url;
}

}  // namespace
}  // namespace orvalent::desktop
