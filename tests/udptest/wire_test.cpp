/*
 * Pins the datagram format byte by byte, then checks that parseHeader and parseSummary return
 * nothing for input that is too short or of another kind. The last test reuses one buffer as
 * probe, echo, request and summary, as a server answering in place would.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest {
namespace {

TEST(Wire, HeaderBytesAreBigEndian) {
  // The 0xEE fill proves that the two reserved zero bytes are written, not merely left alone, and
  // that putHeader stops after byte 27.
  std::vector<std::uint8_t> buf(44, 0xEE);
  // The negative send time shows that the sign survives: -2 is written as seven 0xFF bytes and
  // 0xFE.
  putHeader(buf, Header{Kind::probe, 0x0102030405060708ull, 0xA0B0C0D0u, -2});
  const std::vector<std::uint8_t> want{'O', 'R', 'V', 'U', 1, 1, 0, 0,                 // magic, version, kind, reserved
                                       1, 2, 3, 4, 5, 6, 7, 8,                         // test id
                                       0xA0, 0xB0, 0xC0, 0xD0,                         // sequence number
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};  // send time
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 28), want);
  EXPECT_EQ(buf[28], 0xEE);  // padding untouched
  auto h = parseHeader(buf);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (Header{Kind::probe, 0x0102030405060708ull, 0xA0B0C0D0u, -2}));
}

TEST(Wire, RejectsShortForeignAndOtherVersions) {
  std::vector<std::uint8_t> ok(28);
  putHeader(ok, Header{Kind::echo, 1, 2, 3});
  ASSERT_TRUE(parseHeader(ok).has_value());
  // One byte less than a header.
  EXPECT_FALSE(parseHeader(std::span(ok).first(27)).has_value());
  auto badMagic = ok;
  // The magic is matched by case.
  badMagic[0] = 'o';
  EXPECT_FALSE(parseHeader(badMagic).has_value());
  auto badVersion = ok;
  badVersion[4] = 2;
  EXPECT_FALSE(parseHeader(badVersion).has_value());
  EXPECT_FALSE(parseHeader({}).has_value());
}

TEST(Wire, EchoAndSummaryKeepTheRequestsHeader) {
  std::vector<std::uint8_t> d(summarySize);
  putHeader(d, Header{Kind::probe, 7, 9, 11});
  makeEcho(d);
  EXPECT_EQ(parseHeader(d), (Header{Kind::echo, 7, 9, 11}));
  EXPECT_EQ(parseSummary(d), std::nullopt);  // an echo is no summary

  putHeader(d, Header{Kind::summaryRequest, 7, 0, 0});
  // Only the kind changes; test id 7 stays in place.
  putSummary(d, {95, 1, 0xFFFFFFFF, 3});
  EXPECT_EQ(parseHeader(d), (Header{Kind::summary, 7, 0, 0}));
  EXPECT_EQ(parseSummary(d), (Summary{95, 1, 0xFFFFFFFF, 3}));
  EXPECT_EQ(parseSummary(std::span(d).first(summarySize - 1)), std::nullopt);
}

}  // namespace
}  // namespace orvalent::udptest
