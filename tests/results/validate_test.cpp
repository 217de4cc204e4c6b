/*
 * Checks Result::validate and the patterns for device identifiers, result identifiers and notes.
 * The main test is a table: each row changes a fresh valid Result and names the exact message
 * expected, or none. Rows that break two rules at once pin which is reported first, so reordering
 * the checks in validate shows up here. validate also writes to the Result it checks, by filling
 * in an empty client, and a test of its own covers that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvalent/results/result.hpp"

namespace orvalent::results {
namespace {

// Passes validate with download as its only measurement, so a row that resets download must add
// another one or expect "result has no measurements".
Result valid() {
  Result r;
  r.client = "cli";
  r.tests = {"down"};
  r.proto = "http";
  r.port = 8080;
  r.streams = 8;
  r.durationSec = 10;
  r.mode = "sequential";
  r.download = Transfer{.mbps = 100, .bytes = 125000000, .seconds = 10};
  return r;
}

// Valid by itself, so each UDP row fails only through the field it changes afterwards.
UDP validUdp() { return UDP{.sent = 10, .received = 9, .lossPct = 10, .upLossPct = 5, .downLossPct = 5, .rate = 50, .size = 200, .seconds = 10}; }

TEST(Validate, RulesInOrder) {
  // The lambdas that use it capture by value with [=]; the others capture nothing.
  const double nan = std::nan("");
  // Limits are tried on both sides: 128 streams pass and 129 fail, 600 ping points pass and 601
  // fail. For UDP loss, -1 is an exact marker for "not measured" and not part of a range, as -0.5
  // and -1.5 are refused. The two halves may be -1 beside a real total, but a total of -1 is
  // refused beside real halves. The row beyond 100 s sets median and p95 alike, so the rule that
  // p95 is not below the median cannot be what fails.
  struct Case {
    const char* name;
    std::function<void(Result&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](Result&) {}, ""},
      {"proto", [](Result& r) { r.proto = "HTTP"; }, R"(invalid proto "HTTP")"},
      {"proto escaped", [](Result& r) { r.proto = "a\"b\n"; }, R"(invalid proto "a\"b\n")"},
      {"mode", [](Result& r) { r.mode = ""; }, R"(invalid mode "")"},
      {"streams 128, the most a test runs", [](Result& r) { r.streams = 128; }, ""},
      {"streams 129", [](Result& r) { r.streams = 129; }, "invalid port or streams"},
      {"streams 0", [](Result& r) { r.streams = 0; }, "invalid port or streams"},
      {"port 0", [](Result& r) { r.port = 0; }, "invalid port or streams"},
      {"port 65536", [](Result& r) { r.port = 65536; }, "invalid port or streams"},
      {"port 65535", [](Result& r) { r.port = 65535; }, ""},
      {"duration 0", [](Result& r) { r.durationSec = 0; }, ""},
      {"duration 86400", [](Result& r) { r.durationSec = 86400; }, ""},
      {"duration 86400.5", [](Result& r) { r.durationSec = 86400.5; }, "invalid duration"},
      {"duration NaN", [=](Result& r) { r.durationSec = nan; }, "invalid duration"},
      {"duration -Inf", [](Result& r) { r.durationSec = -INFINITY; }, "invalid duration"},
      {"client", [](Result& r) { r.client = "mac"; }, R"(invalid client "mac")"},
      {"client linux", [](Result& r) { r.client = "linux"; }, ""},
      {"client windows", [](Result& r) { r.client = "windows"; }, ""},
      {"tests empty", [](Result& r) { r.tests = {}; }, "invalid tests"},
      {"tests six", [](Result& r) { r.tests = {"ping", "ping", "ping", "ping", "ping", "ping"}; }, "invalid tests"},
      {"tests repeated", [](Result& r) { r.tests = {"down", "down"}; }, ""},
      {"test unknown", [](Result& r) { r.tests = {"down", "download", "x"}; }, R"(invalid test "download")"},
      {"udp only", [](Result& r) { r.download.reset(); r.udp = validUdp(); }, ""},
      {"udp split -1", [](Result& r) { r.udp = validUdp(); r.udp->upLossPct = -1; r.udp->downLossPct = -1; }, ""},
      {"udp split -1.5", [](Result& r) { r.udp = validUdp(); r.udp->upLossPct = -1.5; }, "invalid udp"},
      {"udp loss not measured",
       [](Result& r) { r.udp = validUdp(); r.udp->lossPct = r.udp->upLossPct = r.udp->downLossPct = -1; }, ""},
      {"udp loss -1 with a split", [](Result& r) { r.udp = validUdp(); r.udp->lossPct = -1; }, "invalid udp"},
      {"udp loss -0.5",
       [](Result& r) { r.udp = validUdp(); r.udp->lossPct = r.udp->upLossPct = r.udp->downLossPct = -0.5; },
       "invalid udp"},
      {"udp rate 0", [](Result& r) { r.udp = validUdp(); r.udp->rate = 0; }, "invalid udp"},
      {"udp size 65536", [](Result& r) { r.udp = validUdp(); r.udp->size = 65536; }, "invalid udp"},
      {"udp loss NaN", [=](Result& r) { r.udp = validUdp(); r.udp->lossPct = nan; }, "invalid udp"},
      {"udp negative sent", [](Result& r) { r.udp = validUdp(); r.udp->sent = -1; }, "invalid udp"},
      {"udp before ping",
       [](Result& r) { r.udp = validUdp(); r.udp->rate = 0; r.ping = Ping{.median = -1}; }, "invalid udp"},
      {"ping ok", [](Result& r) { r.ping = Ping{.median = 10, .samples = 25, .series = Series(600, {1, 1})}; }, ""},
      {"ping 601 points", [](Result& r) { r.ping = Ping{.series = Series(601, {1, 1})}; }, "invalid ping"},
      {"ping Inf", [](Result& r) { r.ping = Ping{.max = INFINITY}; }, "invalid ping"},
      {"ping negative point", [](Result& r) { r.ping = Ping{.series = {{1, 1}, {2, -0.5}}}; },
       "invalid ping series point"},
      {"ping NaN point time", [=](Result& r) { r.ping = Ping{.series = {{nan, 1}}}; }, "invalid ping series point"},
      {"transfer negative bytes", [](Result& r) { r.download->bytes = -1; }, "invalid transfer"},
      {"transfer mbps NaN", [=](Result& r) { r.download->mbps = nan; }, "invalid transfer"},
      {"transfer point time", [](Result& r) { r.download->series = {{1000000.5, 1}}; }, "invalid series point"},
      {"upload point value", [](Result& r) { r.upload = Transfer{.series = {{1, 10000001}}}; }, "invalid series point"},
      {"download checked before upload",
       [](Result& r) { r.download->series = {{-1, 1}}; r.upload = Transfer{.bytes = -1}; }, "invalid series point"},
      {"latency under load", [](Result& r) { r.download->latency = Latency{47.12, 60.5, 3.25, 98, 1}; }, ""},
      {"latency only timeouts", [](Result& r) { r.upload = Transfer{.latency = Latency{.timeouts = 20}}; }, ""},
      {"latency NaN", [=](Result& r) { r.download->latency = Latency{.median = nan}; }, "invalid transfer"},
      {"latency negative samples", [](Result& r) { r.upload = Transfer{.latency = Latency{.samples = -1}}; },
       "invalid transfer"},
      {"latency p95 below median", [](Result& r) { r.download->latency = Latency{.median = 5, .p95 = 4}; },
       "invalid transfer"},
      {"latency beyond 100 s", [](Result& r) { r.download->latency = Latency{100000.01, 100000.01, 0, 1, 0}; },
       "invalid transfer"},
      {"no measurements", [](Result& r) { r.download.reset(); }, "result has no measurements"},
  };
  for (const auto& c : cases) {
    // Built anew for every row, since both the change and validate itself can alter it.
    Result r = valid();
    c.change(r);
    auto got = r.validate();
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // Has to stop the test here, because the next line reads an error that must exist.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Validate, EmptyClientBecomesWebAndStaysSoAfterALaterFailure) {
  Result r = valid();
  r.client = "";
  EXPECT_TRUE(r.validate().has_value());
  EXPECT_EQ(r.client, "web");
  // Emptied again, now together with a fault in a later rule.
  r.client = "";
  r.tests.clear();
  EXPECT_EQ(r.validate().error().message(), "invalid tests");
  // The client was filled in before the tests were looked at, so a Result that fails validation
  // may still have been changed.
  EXPECT_EQ(r.client, "web");
}

// A device has 16 to 32 ASCII letters and digits, a result identifier exactly ten.
TEST(Identifiers, DeviceAndResultPatterns) {
  EXPECT_TRUE(validDevice("abcdefABCDEF0123"));
  EXPECT_TRUE(validDevice(std::string(32, 'z')));
  EXPECT_FALSE(validDevice(std::string(15, 'a')));
  EXPECT_FALSE(validDevice(std::string(33, 'a')));
  // Sixteen characters long, so only the hyphen can be the reason.
  EXPECT_FALSE(validDevice("abcdefabcdef012-"));
  // With the newline it has 17 characters, still within the length limits. This catches a pattern
  // whose end also matches before a final line break.
  EXPECT_FALSE(validDevice("abcdefabcdef0123\n"));
  EXPECT_FALSE(validDevice("abcdefabcdef012\xc3\xa9"));
  EXPECT_TRUE(validResultId("Ab3De6Gh9K"));
  EXPECT_FALSE(validResultId("Ab3De6Gh9"));
  EXPECT_FALSE(validResultId("Ab3De6Gh9K1"));
  EXPECT_FALSE(validResultId("Ab3De6Gh9/"));
}

// The limit counts characters, not bytes: 200 two-byte characters pass with 400 bytes, while 201
// plain letters fail. Control characters are refused, including DEL and the two-byte U+0085, and
// so is malformed UTF-8: a sequence cut short, an overlong slash and a surrogate.
TEST(Identifiers, NotesAreShortPrintableText) {
  struct Case {
    std::string note;
    bool valid;
  } cases[] = {
      {"", true},
      {"evening, new router", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {[] {  // 200 characters of two bytes each
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\u00e9";
         return s;
       }(),
       true},
      {"caf\u00e9 \u2615 \U0001F600", true},
      {"line\nbreak", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1 \xc2\x85 control", false},
      {"bad \xc3", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validNote(c.note), c.valid) << c.note;
  // The same rule has to be reached through validate, with its own message.
  Result r = valid();
  r.note = std::string(201, 'a');
  EXPECT_EQ(r.validate().error().message(), "invalid note");
}

}  // namespace
}  // namespace orvalent::results
