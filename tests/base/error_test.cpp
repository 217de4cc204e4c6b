#include <gtest/gtest.h>

#include "orvalent/base/error.hpp"

namespace orvalent {
namespace {

TEST(Quote, EscapesLikeGoQuotedStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"download", R"("download")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable text stays as it is
      {"bad\xff", R"("bad\xff")"},                                    // invalid UTF-8 byte
      {"\xc2\x85", R"("\u0085")"},                                    // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                                // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                   // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, ExcerptsStayShortAndCutAtCharacters) {
  EXPECT_EQ(quoteExcerpt("short"), "\"short\"");
  EXPECT_EQ(quoteExcerpt(std::string(1 << 20, 'x'), 4), "\"xxxx\"…");
  EXPECT_EQ(quoteExcerpt("ab·cd", 3), "\"ab\"…");  // never half a character
  EXPECT_LE(quoteExcerpt(std::string(1 << 20, '\x01')).size(), 200u);
}

TEST(Error, WrapKeepsCauseAndKind) {
  Error e = Error::wrap("ping: ", Error::wrap("get: ", Error::canceled()));
  EXPECT_EQ(e.message(), "ping: get: context canceled");
  EXPECT_TRUE(e.is(Error::Kind::canceled));
  EXPECT_FALSE(e.is(Error::Kind::deadlineExceeded));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "get: context canceled");
  EXPECT_FALSE(Error("plain").is(Error::Kind::canceled));
  EXPECT_TRUE(Error::deadlineExceeded().is(Error::Kind::deadlineExceeded));
  EXPECT_EQ(Error::deadlineExceeded().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace orvalent
