/*
 * Checks how a Result becomes JSON text and returns from it, and how its timestamps are read and
 * printed. Encoded output is compared with exact strings, which pins key order, the ".0" on whole
 * doubles and the leaving out of empty parts. Decoding is fed both the encoder's own output and
 * hand-written text, and bad input on either side must come back as an error value. The last test
 * covers the time functions alone, the same ones the round trip relies on for its created field.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "orvalent/base/json.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::results {
namespace {

// An empty id and server are still written, as "", while the note and the unset measurements have
// no key at all.
TEST(ResultJson, FreshResultHasEmptyTextsZeroTimeAndNoMeasurements) {
  Result r;
  r.client = "cli";
  r.tests = {"down"};
  r.proto = "http";
  r.port = 8080;
  r.streams = 8;
  r.durationSec = 10;
  r.mode = "sequential";
  EXPECT_EQ(encodeResult(r).value(),
            R"({"id":"","created":"0001-01-01T00:00:00Z","client":"cli","tests":["down"],"proto":"http",)"
            R"("port":8080,"streams":8,"durationSec":10.0,"mode":"sequential","server":""})");
}

TEST(ResultJson, KeyOrderAndLeftOutWhenEmpty) {
  Result r;
  r.ping = Ping{.median = 12.5, .min = 10, .max = 20, .jitter = 1.25, .samples = 25};
  r.download = Transfer{.mbps = 940.12, .bytes = 1175000000, .seconds = 10, .series = {{0.5, 900}, {1, 950}}};
  // A Transfer that is present but all zeros still gets its upload key; only the empty series
  // inside it is dropped.
  r.upload = Transfer{};
  r.udp = UDP{.sent = 500, .received = 495, .lossPct = 1, .upLossPct = -1, .downLossPct = -1, .rate = 50, .size = 200};
  Json j = toJson(r);
  // Collected in iteration order, so a key that moves fails the test just as a missing one does.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "client", "tests", "proto", "port", "streams",
                                            "durationSec", "mode", "ping", "download", "upload", "udp", "server"}));
  EXPECT_EQ(j["ping"].dump(), R"({"median":12.5,"min":10.0,"max":20.0,"jitter":1.25,"samples":25})");
  EXPECT_EQ(j["download"]["series"].dump(), "[[0.5,900.0],[1.0,950.0]]");
  EXPECT_FALSE(j["upload"].contains("series"));
  // UDP writes its zeros, unlike ping above, whose unset p95, timeouts, seconds and series are
  // absent.
  EXPECT_EQ(j["udp"].dump(),
            R"({"sent":500,"received":495,"lossPct":1.0,"upLossPct":-1.0,"downLossPct":-1.0,"outOfOrder":0,)"
            R"("duplicates":0,"rttMedian":0.0,"rttMin":0.0,"rttMax":0.0,"jitter":0.0,"rate":50,"size":200,)"
            R"("seconds":0.0})");

  // The four left-out members come back once they are filled, after samples and in this order.
  r.ping->p95 = 30;
  r.ping->timeouts = 2;
  r.ping->seconds = 60;
  r.ping->series = {{0, 11}};
  EXPECT_EQ(toJson(*r.ping).dump(),
            R"({"median":12.5,"min":10.0,"max":20.0,"jitter":1.25,"samples":25,"p95":30.0,"timeouts":2,)"
            R"("seconds":60.0,"series":[[0.0,11.0]]})");
}

TEST(ResultJson, RoundTripKeepsEverythingIncludingTheZoneOffset) {
  Result r;
  r.id = "AbCdE12345";
  // Four fractional digits and an offset: the text must neither be padded to nine digits nor be
  // shifted to UTC.
  r.created = parseRfc3339("2026-12-15T10:48:43.1205+01:00").value();
  r.client = "linux";
  r.tests = {"ping", "jitter", "down", "up", "udp"};
  r.proto = "ws";
  r.port = 443;
  r.streams = 16;
  r.mode = "simultaneous";
  r.ping = Ping{.median = 1, .min = 0.5, .max = 3, .jitter = 0.2, .samples = 9, .p95 = 2, .p99 = 3, .timeouts = 1,
                .seconds = 5, .series = {{0.5, 1}}};
  r.download = Transfer{.mbps = 1, .bytes = 2, .seconds = 3, .series = {{1, 2}}};
  r.upload = Transfer{.mbps = 4, .bytes = 5, .seconds = 6, .latency = Latency{47.12, 60.5, 3.25, 98, 1}};
  r.udp = UDP{.sent = 1, .received = 1, .rate = 1, .size = 44, .seconds = 1};
  r.server = "https://example.test";
  r.note = "caf\u00e9 <b>\"wifi\"</b>";
  std::string text = encodeResult(r).value();
  // The é stays as raw UTF-8 and the angle brackets stay as they are; only the quotes gain a
  // backslash.
  EXPECT_TRUE(text.ends_with(R"("server":"https://example.test","note":"café <b>\"wifi\"</b>"})")) << text;
  EXPECT_NE(text.find(R"("latency":{"median":47.12,"p95":60.5,"jitter":3.25,"samples":98,"timeouts":1})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("created":"2026-12-15T10:48:43.1205+01:00")"), std::string::npos);
  EXPECT_EQ(decodeResult(text).value(), r);
}

TEST(ResultJson, ReadingMatchesKeysWithoutCaseAndSkipsUnknownKeys) {
  auto r = decodeResult(R"({"ID":"x1","Download":{"Mbps":12.5,"BYTES":100,"extra":[1,2]},"Streams":4,
                            "whatever":{"a":1},"udp":null,"ping":{"Series":[[1,2,3],[4]]}})")
               .value();
  EXPECT_EQ(r.id, "x1");
  ASSERT_TRUE(r.download.has_value());
  EXPECT_EQ(r.download->mbps, 12.5);
  EXPECT_EQ(r.download->bytes, 100);
  EXPECT_EQ(r.streams, 4);
  EXPECT_FALSE(r.udp.has_value());
  ASSERT_TRUE(r.ping.has_value());
  // A point takes its first two numbers: [1,2,3] loses the 3, and [4] gets 0 as its second.
  EXPECT_EQ(r.ping->series, (Series{{1, 2}, {4, 0}}));
  EXPECT_TRUE(r.created.isZero());
}

TEST(ResultJson, BadInputIsAnErrorValue) {
  // Besides broken text and wrong types, this covers a top level that is not an object, null
  // included. Integer fields take no fraction, and bytes refuses 1e3 although its value is whole.
  const char* cases[] = {
      "",
      "[1,2]",
      "null",
      R"({"port":"80"})",
      R"({"port":80.5})",
      R"({"tests":"down"})",
      R"({"tests":[1]})",
      R"({"download":[]})",
      R"({"download":{"bytes":1e3}})",
      R"({"ping":{"series":[["a",1]]}})",
      R"({"udp":{"sent":true}})",
      R"({"created":"yesterday"})",
      R"({"created":42})",
      R"({"durationSec":"10"})",
  };
  for (const char* c : cases) EXPECT_FALSE(decodeResult(c).has_value()) << c;
}

TEST(ResultJson, NotFiniteNumbersAreNotEncoded) {
  Result r;
  r.download = Transfer{.mbps = std::nan("")};
  auto out = encodeResult(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
  // Made finite again, so that the infinity in the series is the only thing left to refuse.
  r.download->mbps = 1;
  r.download->series = {{0, -INFINITY}};
  EXPECT_FALSE(encodeResult(r).has_value());
}

TEST(Time, FormatsAndParsesRFC3339) {
  // Trailing zeros of the fraction go (.500000000 becomes .5), a lower-case t or z is accepted but
  // printed in upper case, and +00:00 is printed as Z.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-15T10:48:43Z", "2026-12-15T10:48:43Z"},
      {"2026-12-15T10:48:43.500000000Z", "2026-12-15T10:48:43.5Z"},
      {"2026-12-15T10:48:43.123456789-05:30", "2026-12-15T10:48:43.123456789-05:30"},
      {"2024-02-29t23:59:59.1+00:00", "2024-02-29T23:59:59.1Z"},
      {"1969-12-31T23:59:59.25z", "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRfc3339(*t), c.out);
  }
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  // unixSeconds counts in UTC: 11:00 at +01:00 is the same instant as 10:00Z.
  EXPECT_EQ(parseRfc3339("2026-12-15T11:00:00+01:00")->unixSeconds, parseRfc3339("2026-12-15T10:00:00Z")->unixSeconds);
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15 10:48:43Z", "2026-12-15T24:00:00Z", "2026-12-15T10:48:43",
                          "2026-12-15T10:48:43.Z", "2026-12-15T10:48:43+0100", "2026-12-15T10:48:43Zjunk"}) {
    EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
  }
  // One millisecond before the epoch has to become second -1 plus 999 ms. Rounding towards zero
  // would give second 0 and a negative fraction.
  auto t = Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)));
  EXPECT_EQ(formatRfc3339(t), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace orvalent::results
