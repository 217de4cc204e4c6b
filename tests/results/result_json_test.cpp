#include <gtest/gtest.h>

#include <cmath>

#include "orvalent/base/json.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::results {
namespace {

TEST(ResultJson, FreshResultHasEmptyTextsZeroTimeAndNoMeasurements) {
  Result r;
  r.Client = "cli";
  r.Tests = {"down"};
  r.Proto = "http";
  r.Port = 8080;
  r.Streams = 8;
  r.DurationSec = 10;
  r.Mode = "sequential";
  EXPECT_EQ(EncodeResult(r).value(),
            R"({"id":"","created":"0001-01-01T00:00:00Z","client":"cli","tests":["down"],"proto":"http",)"
            R"("port":8080,"streams":8,"durationSec":10.0,"mode":"sequential","server":""})");
}

TEST(ResultJson, KeyOrderAndLeftOutWhenEmpty) {
  Result r;
  r.Ping = Ping{.Median = 12.5, .Min = 10, .Max = 20, .Jitter = 1.25, .Samples = 25};
  r.Download = Transfer{.Mbps = 940.12, .Bytes = 1175000000, .Seconds = 10, .Series = {{0.5, 900}, {1, 950}}};
  r.Upload = Transfer{};
  r.UDP = UDP{.Sent = 500, .Received = 495, .LossPct = 1, .UpLossPct = -1, .DownLossPct = -1, .Rate = 50, .Size = 200};
  Json j = toJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "client", "tests", "proto", "port", "streams",
                                            "durationSec", "mode", "ping", "download", "upload", "udp", "server"}));
  EXPECT_EQ(j["ping"].dump(), R"({"median":12.5,"min":10.0,"max":20.0,"jitter":1.25,"samples":25})");
  EXPECT_EQ(j["download"]["series"].dump(), "[[0.5,900.0],[1.0,950.0]]");
  EXPECT_FALSE(j["upload"].contains("series"));
  EXPECT_EQ(j["udp"].dump(),
            R"({"sent":500,"received":495,"lossPct":1.0,"upLossPct":-1.0,"downLossPct":-1.0,"outOfOrder":0,)"
            R"("duplicates":0,"rttMedian":0.0,"rttMin":0.0,"rttMax":0.0,"jitter":0.0,"rate":50,"size":200,)"
            R"("seconds":0.0})");

  r.Ping->P95 = 30;
  r.Ping->Timeouts = 2;
  r.Ping->Seconds = 60;
  r.Ping->Series = {{0, 11}};
  EXPECT_EQ(toJSON(*r.Ping).dump(),
            R"({"median":12.5,"min":10.0,"max":20.0,"jitter":1.25,"samples":25,"p95":30.0,"timeouts":2,)"
            R"("seconds":60.0,"series":[[0.0,11.0]]})");
}

TEST(ResultJson, RoundTripKeepsEverythingIncludingTheZoneOffset) {
  Result r;
  r.ID = "AbCdE12345";
  r.Created = parseRFC3339("2026-12-15T10:48:43.1205+01:00").value();
  r.Client = "linux";
  r.Tests = {"ping", "jitter", "down", "up", "udp"};
  r.Proto = "ws";
  r.Port = 443;
  r.Streams = 16;
  r.Mode = "simultaneous";
  r.Ping = Ping{.Median = 1, .Min = 0.5, .Max = 3, .Jitter = 0.2, .Samples = 9, .P95 = 2, .P99 = 3, .Timeouts = 1,
                .Seconds = 5, .Series = {{0.5, 1}}};
  r.Download = Transfer{.Mbps = 1, .Bytes = 2, .Seconds = 3, .Series = {{1, 2}}};
  r.Upload = Transfer{.Mbps = 4, .Bytes = 5, .Seconds = 6, .Latency = Latency{47.12, 60.5, 3.25, 98, 1}};
  r.UDP = UDP{.Sent = 1, .Received = 1, .Rate = 1, .Size = 44, .Seconds = 1};
  r.Server = "https://example.test";
  std::string text = EncodeResult(r).value();
  EXPECT_NE(text.find(R"("latency":{"median":47.12,"p95":60.5,"jitter":3.25,"samples":98,"timeouts":1})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("created":"2026-12-15T10:48:43.1205+01:00")"), std::string::npos);
  EXPECT_EQ(DecodeResult(text).value(), r);
}

TEST(ResultJson, ReadingMatchesKeysWithoutCaseAndSkipsUnknownKeys) {
  auto r = DecodeResult(R"({"ID":"x1","Download":{"Mbps":12.5,"BYTES":100,"extra":[1,2]},"Streams":4,
                            "whatever":{"a":1},"udp":null,"ping":{"Series":[[1,2,3],[4]]}})")
               .value();
  EXPECT_EQ(r.ID, "x1");
  ASSERT_TRUE(r.Download.has_value());
  EXPECT_EQ(r.Download->Mbps, 12.5);
  EXPECT_EQ(r.Download->Bytes, 100);
  EXPECT_EQ(r.Streams, 4);
  EXPECT_FALSE(r.UDP.has_value());
  ASSERT_TRUE(r.Ping.has_value());
  EXPECT_EQ(r.Ping->Series, (Series{{1, 2}, {4, 0}}));
  EXPECT_TRUE(r.Created.isZero());
}

TEST(ResultJson, BadInputIsAnErrorValue) {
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
  for (const char* c : cases) EXPECT_FALSE(DecodeResult(c).has_value()) << c;
}

TEST(ResultJson, NotFiniteNumbersAreNotEncoded) {
  Result r;
  r.Download = Transfer{.Mbps = std::nan("")};
  auto out = EncodeResult(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
  r.Download->Mbps = 1;
  r.Download->Series = {{0, -INFINITY}};
  EXPECT_FALSE(EncodeResult(r).has_value());
}

TEST(Time, FormatsAndParsesRFC3339) {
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
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(parseRFC3339("2026-12-15T11:00:00+01:00")->unixSeconds, parseRFC3339("2026-12-15T10:00:00Z")->unixSeconds);
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15 10:48:43Z", "2026-12-15T24:00:00Z", "2026-12-15T10:48:43",
                          "2026-12-15T10:48:43.Z", "2026-12-15T10:48:43+0100", "2026-12-15T10:48:43Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
  auto t = Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)));
  EXPECT_EQ(formatRFC3339(t), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace orvalent::results
