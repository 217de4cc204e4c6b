/*
 * Checks how text is quoted for messages, how wrapped errors keep their cause and kind, and how
 * the try-assign macros hand on a value or leave with an error. The macro tests run one table,
 * sumCases, through a plain function and through a coroutine, so both forms must give the same
 * results. The helpers return a different error kind for each operand, which shows which call
 * failed.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "orvalent/base/error.hpp"

namespace orvalent {
namespace {

TEST(Quote, EscapesLikeGoQuotedStrings) {
  // The raw literals show the quoted text exactly as expected. The input with a zero byte passes
  // its length, 5, since a string built from the bare literal would end at the zero.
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
  // The middle dot takes bytes 3 and 4 in UTF-8, so a limit of 3 would split it; the cut falls
  // back to 2 bytes.
  EXPECT_EQ(quoteExcerpt("ab·cd", 3), "\"ab\"…");  // never half a character
  // Each of these bytes is quoted as the four characters \x01, so the bound must hold for the
  // escaped text, not just for the bytes taken.
  EXPECT_LE(quoteExcerpt(std::string(1 << 20, '\x01')).size(), 200u);
}

TEST(Error, WrapKeepsCauseAndKind) {
  // Two layers, so the kind has to pass through both, while cause() gives just the next one down.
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

// A move-only value, or an error of the given kind for a negative v.
Expected<std::unique_ptr<int>> boxed(int v, Error::Kind kind) {
  if (v < 0) return fail("negative", kind);
  return std::make_unique<int>(v);
}

// Two uses in one scope: one declares, one assigns.
Expected<int> sumOfBoxes(int a, int b) {
  // The value is move-only, so the macro must move it out of the Expected; a copy would not
  // compile.
  ORV_TRY_ASSIGN(auto first, boxed(a, Error::Kind::protocol));
  std::unique_ptr<int> second;
  ORV_TRY_ASSIGN(second, boxed(b, Error::Kind::tooLarge));
  return *first + *second;
}

boost::asio::awaitable<Expected<std::unique_ptr<int>>> boxedLater(int v, Error::Kind kind) { co_return boxed(v, kind); }

boost::asio::awaitable<Expected<int>> sumOfBoxesLater(int a, int b) {
  // A coroutine may not use a plain return, hence a macro of its own for the early exit.
  ORV_CO_TRY_ASSIGN(auto first, co_await boxedLater(a, Error::Kind::protocol));
  std::unique_ptr<int> second;
  ORV_CO_TRY_ASSIGN(second, co_await boxedLater(b, Error::Kind::tooLarge));
  co_return *first + *second;
}

struct SumCase {
  int a, b;
  Expected<int> want;
};

const SumCase sumCases[] = {
    {2, 3, 5},
    {-1, -1, fail("negative", Error::Kind::protocol)},  // the first error, before the second call
    {2, -1, fail("negative", Error::Kind::tooLarge)},
};

void expectSum(const Expected<int>& got, const SumCase& c) {
  // A fatal assertion leaves this helper only, so the caller's loop still goes on to the next
  // case.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.a << " " << c.b;
  if (got) {
    EXPECT_EQ(*got, *c.want);
  } else {
    EXPECT_EQ(got.error().kind(), c.want.error().kind()) << c.a << " " << c.b;
  }
}

TEST(TryAssign, TakesTheValueOrReturnsTheError) {
  for (const auto& c : sumCases) expectSum(sumOfBoxes(c.a, c.b), c);
}

TEST(TryAssign, TakesTheValueOrReturnsTheErrorInACoroutine) {
  for (const auto& c : sumCases) {
    // A new context for each case: once run() is out of work the context is stopped and would need
    // a restart. After run() the coroutine has finished, so get() does not wait.
    boost::asio::io_context io;
    auto got = boost::asio::co_spawn(io, sumOfBoxesLater(c.a, c.b), boost::asio::use_future);
    io.run();
    expectSum(got.get(), c);
  }
}

}  // namespace
}  // namespace orvalent
