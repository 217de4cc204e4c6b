/*
 * Decides whether a measured result is acceptable, by checking names against fixed lists and
 * numbers against inclusive ranges. The checks run in order and the first failure ends them with
 * an error for that part. Optional measurements are checked where present, and at least one must
 * be there. Validation also changes the result: an empty client name is filled in. The text checks
 * for devices, result ids and notes can be called on their own.
 */
#include <algorithm>
#include <array>

#include "orvalent/base/utf8_check.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::results {

namespace {

// Inclusive; NaN fails every range and infinities fail by the bounds.
bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }
// Keeps counts in integer arithmetic, since a double cannot represent every value near INT64_MAX.
bool in(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Compares against ASCII ranges, so the outcome does not depend on the locale as std::isalnum
// would.
bool alnumOfLength(std::string_view s, std::size_t lo, std::size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// As an upper bound this leaves only the test for negative counts.
constexpr std::int64_t maxInt = INT64_MAX;
constexpr std::size_t maxSeriesPoints = 600;

const std::array<std::string_view, 5> testNames{"ping", "jitter", "down", "up", "udp"};
// "linux" is the desktop program on Linux; the rest are the store's own kinds.
const std::array<std::string_view, 4> clientNames{"web", "windows", "linux", "cli"};

bool validUdp(const UDP& u) {
  // -1: the server would not count the test, so no loss figure was measured.
  bool lossKnown = in(u.lossPct, 0.0, 100.0);
  // All three must be -1 together when the total is unknown. With a known total, a single
  // direction may still be -1: a total of 2 with -1 upwards passes, a total of -1 with 3 upwards
  // does not.
  bool notMeasured = u.lossPct == -1.0 && u.upLossPct == -1.0 && u.downLossPct == -1.0;
  return in(u.sent, 0, maxInt) && in(u.received, 0, maxInt) && in(u.outOfOrder, 0, maxInt) &&
         in(u.duplicates, 0, maxInt) && (lossKnown || notMeasured) && in(u.upLossPct, -1.0, 100.0) &&
         in(u.downLossPct, -1.0, 100.0) && in(u.rttMedian, 0.0, 100000.0) && in(u.rttMin, 0.0, 100000.0) &&
         in(u.rttMax, 0.0, 100000.0) && in(u.jitter, 0.0, 100000.0) && in(u.rate, 1, 100000) &&
         in(u.size, 1, 65535) && in(u.seconds, 0.0, 1000000.0);
}

bool validPing(const Ping& p) {
  return in(p.median, 0.0, 100000.0) && in(p.min, 0.0, 100000.0) && in(p.max, 0.0, 100000.0) &&
         in(p.jitter, 0.0, 100000.0) && in(p.p95, 0.0, 100000.0) && in(p.p99, 0.0, 100000.0) &&
         in(p.samples, 0, 100000000) && in(p.timeouts, 0, 100000000) && in(p.seconds, 0.0, 10000000.0) &&
         p.series.size() <= maxSeriesPoints;
}

// Ten probes a second at most, for the longest phase.
bool validLatency(const Latency& l) {
  // The sample bound matches the 1000000 seconds allowed for a transfer: ten a second gives
  // 10000000. A 95th percentile below the median is contradictory and is refused.
  return in(l.median, 0.0, 100000.0) && in(l.p95, 0.0, 100000.0) && in(l.jitter, 0.0, 100000.0) &&
         in(l.samples, 0, 10000000) && in(l.timeouts, 0, 10000000) && l.p95 >= l.median;
}

bool validTransfer(const Transfer& t) {
  return in(t.mbps, 0.0, 10000000.0) && in(t.seconds, 0.0, 1000000.0) && t.bytes >= 0 &&
         t.series.size() <= maxSeriesPoints && (!t.latency || validLatency(*t.latency));
}

// Each point is a time followed by a value. An empty series passes.
bool pointsIn(const Series& s, double maxTime, double maxValue) {
  return std::all_of(s.begin(), s.end(), [&](const auto& p) { return in(p[0], 0.0, maxTime) && in(p[1], 0.0, maxValue); });
}

// An absent transfer is valid. The size cap in validTransfer comes first, so at most 600 points
// are walked here.
Expected<void> checkTransfer(const std::optional<Transfer>& t) {
  if (!t) return {};
  if (!validTransfer(*t)) return fail("invalid transfer");
  if (!pointsIn(t->series, 1000000.0, 10000000.0)) return fail("invalid series point");
  return {};
}

}  // namespace

bool validDevice(std::string_view text) { return alnumOfLength(text, 16, 32); }
bool validResultId(std::string_view text) { return alnumOfLength(text, 10, 10); }

bool validNote(std::string_view text) {
  // A UTF-8 character takes at most four bytes, so a longer text must exceed the limit and is
  // refused before it is scanned.
  if (text.size() > noteLimit * 4) return false;
  Utf8Check utf8;
  // complete() catches a text that ends in the middle of a character. The byte tests below rely on
  // well-formed UTF-8.
  if (!utf8.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) || !utf8.complete()) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Tabs and line breaks are control characters too, so a note is a single line.
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    // Counts lead bytes and skips continuation bytes (10xxxxxx), so the limit is in code points:
    // C3 A9 counts once.
    if ((b & 0xC0) != 0x80) ++chars;
  }
  return chars <= noteLimit;
}

Expected<void> Result::validate() {
  if (proto != "http" && proto != "ws") return fail("invalid proto " + quoteExcerpt(proto));
  if (mode != "sequential" && mode != "simultaneous") return fail("invalid mode " + quoteExcerpt(mode));
  if (!in(port, 1, 65535) || !in(streams, 1, 128)) return fail("invalid port or streams");
  if (!in(durationSec, 0.0, 86400.0)) return fail("invalid duration");
  // Must come before the lookup, which has no empty name. The filled-in value stays even if a
  // later check fails.
  if (client.empty()) client = "web";
  if (std::find(clientNames.begin(), clientNames.end(), client) == clientNames.end()) {
    return fail("invalid client " + quoteExcerpt(client));
  }
  if (tests.empty() || tests.size() > 5) return fail("invalid tests");
  for (const auto& t : tests) {
    if (std::find(testNames.begin(), testNames.end(), t) == testNames.end()) return fail("invalid test " + quoteExcerpt(t));
  }
  if (udp && !validUdp(*udp)) return fail("invalid udp");
  if (ping) {
    if (!validPing(*ping)) return fail("invalid ping");
    // The bounds are those of the ping's own duration and round-trip figures, time first.
    if (!pointsIn(ping->series, 10000000.0, 100000.0)) return fail("invalid ping series point");
  }
  ORV_TRY(checkTransfer(download));
  ORV_TRY(checkTransfer(upload));
  if (!ping && !download && !upload && !udp) return fail("result has no measurements");
  if (!validNote(note)) return fail("invalid note");
  return {};
}

}  // namespace orvalent::results
