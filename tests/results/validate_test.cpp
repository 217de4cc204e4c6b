#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvalent/results/result.hpp"

namespace orvalent::results {
namespace {

Result valid() {
  Result r;
  r.Client = "cli";
  r.Tests = {"down"};
  r.Proto = "http";
  r.Port = 8080;
  r.Streams = 8;
  r.DurationSec = 10;
  r.Mode = "sequential";
  r.Download = Transfer{.Mbps = 100, .Bytes = 125000000, .Seconds = 10};
  return r;
}

UDP validUDP() { return UDP{.Sent = 10, .Received = 9, .LossPct = 10, .UpLossPct = 5, .DownLossPct = 5, .Rate = 50, .Size = 200, .Seconds = 10}; }

TEST(Validate, RulesInOrder) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(Result&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](Result&) {}, ""},
      {"proto", [](Result& r) { r.Proto = "HTTP"; }, R"(invalid proto "HTTP")"},
      {"proto escaped", [](Result& r) { r.Proto = "a\"b\n"; }, R"(invalid proto "a\"b\n")"},
      {"mode", [](Result& r) { r.Mode = ""; }, R"(invalid mode "")"},
      {"streams 128, the most a test runs", [](Result& r) { r.Streams = 128; }, ""},
      {"streams 129", [](Result& r) { r.Streams = 129; }, "invalid port or streams"},
      {"streams 0", [](Result& r) { r.Streams = 0; }, "invalid port or streams"},
      {"port 0", [](Result& r) { r.Port = 0; }, "invalid port or streams"},
      {"port 65536", [](Result& r) { r.Port = 65536; }, "invalid port or streams"},
      {"port 65535", [](Result& r) { r.Port = 65535; }, ""},
      {"duration 0", [](Result& r) { r.DurationSec = 0; }, ""},
      {"duration 86400", [](Result& r) { r.DurationSec = 86400; }, ""},
      {"duration 86400.5", [](Result& r) { r.DurationSec = 86400.5; }, "invalid duration"},
      {"duration NaN", [=](Result& r) { r.DurationSec = nan; }, "invalid duration"},
      {"duration -Inf", [](Result& r) { r.DurationSec = -INFINITY; }, "invalid duration"},
      {"client", [](Result& r) { r.Client = "mac"; }, R"(invalid client "mac")"},
      {"client linux", [](Result& r) { r.Client = "linux"; }, ""},
      {"client windows", [](Result& r) { r.Client = "windows"; }, ""},
      {"tests empty", [](Result& r) { r.Tests = {}; }, "invalid tests"},
      {"tests six", [](Result& r) { r.Tests = {"ping", "ping", "ping", "ping", "ping", "ping"}; }, "invalid tests"},
      {"tests repeated", [](Result& r) { r.Tests = {"down", "down"}; }, ""},
      {"test unknown", [](Result& r) { r.Tests = {"down", "download", "x"}; }, R"(invalid test "download")"},
      {"udp only", [](Result& r) { r.Download.reset(); r.UDP = validUDP(); }, ""},
      {"udp split -1", [](Result& r) { r.UDP = validUDP(); r.UDP->UpLossPct = -1; r.UDP->DownLossPct = -1; }, ""},
      {"udp split -1.5", [](Result& r) { r.UDP = validUDP(); r.UDP->UpLossPct = -1.5; }, "invalid udp"},
      {"udp loss not measured",
       [](Result& r) { r.UDP = validUDP(); r.UDP->LossPct = r.UDP->UpLossPct = r.UDP->DownLossPct = -1; }, ""},
      {"udp loss -1 with a split", [](Result& r) { r.UDP = validUDP(); r.UDP->LossPct = -1; }, "invalid udp"},
      {"udp loss -0.5",
       [](Result& r) { r.UDP = validUDP(); r.UDP->LossPct = r.UDP->UpLossPct = r.UDP->DownLossPct = -0.5; },
       "invalid udp"},
      {"udp rate 0", [](Result& r) { r.UDP = validUDP(); r.UDP->Rate = 0; }, "invalid udp"},
      {"udp size 65536", [](Result& r) { r.UDP = validUDP(); r.UDP->Size = 65536; }, "invalid udp"},
      {"udp loss NaN", [=](Result& r) { r.UDP = validUDP(); r.UDP->LossPct = nan; }, "invalid udp"},
      {"udp negative sent", [](Result& r) { r.UDP = validUDP(); r.UDP->Sent = -1; }, "invalid udp"},
      {"udp before ping",
       [](Result& r) { r.UDP = validUDP(); r.UDP->Rate = 0; r.Ping = Ping{.Median = -1}; }, "invalid udp"},
      {"ping ok", [](Result& r) { r.Ping = Ping{.Median = 10, .Samples = 25, .Series = Series(600, {1, 1})}; }, ""},
      {"ping 601 points", [](Result& r) { r.Ping = Ping{.Series = Series(601, {1, 1})}; }, "invalid ping"},
      {"ping Inf", [](Result& r) { r.Ping = Ping{.Max = INFINITY}; }, "invalid ping"},
      {"ping negative point", [](Result& r) { r.Ping = Ping{.Series = {{1, 1}, {2, -0.5}}}; },
       "invalid ping series point"},
      {"ping NaN point time", [=](Result& r) { r.Ping = Ping{.Series = {{nan, 1}}}; }, "invalid ping series point"},
      {"transfer negative bytes", [](Result& r) { r.Download->Bytes = -1; }, "invalid transfer"},
      {"transfer mbps NaN", [=](Result& r) { r.Download->Mbps = nan; }, "invalid transfer"},
      {"transfer point time", [](Result& r) { r.Download->Series = {{1000000.5, 1}}; }, "invalid series point"},
      {"upload point value", [](Result& r) { r.Upload = Transfer{.Series = {{1, 10000001}}}; }, "invalid series point"},
      {"download checked before upload",
       [](Result& r) { r.Download->Series = {{-1, 1}}; r.Upload = Transfer{.Bytes = -1}; }, "invalid series point"},
      {"latency under load", [](Result& r) { r.Download->Latency = Latency{47.12, 60.5, 3.25, 98, 1}; }, ""},
      {"latency only timeouts", [](Result& r) { r.Upload = Transfer{.Latency = Latency{.Timeouts = 20}}; }, ""},
      {"latency NaN", [=](Result& r) { r.Download->Latency = Latency{.Median = nan}; }, "invalid transfer"},
      {"latency negative samples", [](Result& r) { r.Upload = Transfer{.Latency = Latency{.Samples = -1}}; },
       "invalid transfer"},
      {"latency p95 below median", [](Result& r) { r.Download->Latency = Latency{.Median = 5, .P95 = 4}; },
       "invalid transfer"},
      {"latency beyond 100 s", [](Result& r) { r.Download->Latency = Latency{100000.01, 100000.01, 0, 1, 0}; },
       "invalid transfer"},
      {"no measurements", [](Result& r) { r.Download.reset(); }, "result has no measurements"},
  };
  for (const auto& c : cases) {
    Result r = valid();
    c.change(r);
    auto got = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Validate, EmptyClientBecomesWebAndStaysSoAfterALaterFailure) {
  Result r = valid();
  r.Client = "";
  EXPECT_TRUE(r.Validate().has_value());
  EXPECT_EQ(r.Client, "web");
  r.Client = "";
  r.Tests.clear();
  EXPECT_EQ(r.Validate().error().message(), "invalid tests");
  EXPECT_EQ(r.Client, "web");
}

TEST(Identifiers, DeviceAndResultPatterns) {
  EXPECT_TRUE(ValidDevice("abcdefABCDEF0123"));
  EXPECT_TRUE(ValidDevice(std::string(32, 'z')));
  EXPECT_FALSE(ValidDevice(std::string(15, 'a')));
  EXPECT_FALSE(ValidDevice(std::string(33, 'a')));
  EXPECT_FALSE(ValidDevice("abcdefabcdef012-"));
  EXPECT_FALSE(ValidDevice("abcdefabcdef0123\n"));
  EXPECT_FALSE(ValidDevice("abcdefabcdef012\xc3\xa9"));
  EXPECT_TRUE(ValidResultID("Ab3De6Gh9K"));
  EXPECT_FALSE(ValidResultID("Ab3De6Gh9"));
  EXPECT_FALSE(ValidResultID("Ab3De6Gh9K1"));
  EXPECT_FALSE(ValidResultID("Ab3De6Gh9/"));
}

}  // namespace
}  // namespace orvalent::results
