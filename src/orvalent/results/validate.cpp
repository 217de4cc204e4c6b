#include <algorithm>
#include <array>

#include "orvalent/results/result.hpp"

namespace orvalent::results {

namespace {

// Inclusive; NaN fails every range and infinities fail by the bounds.
bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }
bool in(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

bool alnumOfLength(std::string_view s, std::size_t lo, std::size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

constexpr std::int64_t maxInt = INT64_MAX;
constexpr std::size_t maxSeriesPoints = 600;

const std::array<std::string_view, 5> testNames{"ping", "jitter", "down", "up", "udp"};
// "linux" is the desktop program on Linux; the rest are the store's own kinds.
const std::array<std::string_view, 4> clientNames{"web", "windows", "linux", "cli"};

bool validUDP(const UDP& u) {
  // -1: the server would not count the test, so no loss figure was measured.
  bool lossKnown = in(u.LossPct, 0.0, 100.0);
  bool notMeasured = u.LossPct == -1.0 && u.UpLossPct == -1.0 && u.DownLossPct == -1.0;
  return in(u.Sent, 0, maxInt) && in(u.Received, 0, maxInt) && in(u.OutOfOrder, 0, maxInt) &&
         in(u.Duplicates, 0, maxInt) && (lossKnown || notMeasured) && in(u.UpLossPct, -1.0, 100.0) &&
         in(u.DownLossPct, -1.0, 100.0) && in(u.RTTMedian, 0.0, 100000.0) && in(u.RTTMin, 0.0, 100000.0) &&
         in(u.RTTMax, 0.0, 100000.0) && in(u.Jitter, 0.0, 100000.0) && in(u.Rate, 1, 100000) &&
         in(u.Size, 1, 65535) && in(u.Seconds, 0.0, 1000000.0);
}

bool validPing(const Ping& p) {
  return in(p.Median, 0.0, 100000.0) && in(p.Min, 0.0, 100000.0) && in(p.Max, 0.0, 100000.0) &&
         in(p.Jitter, 0.0, 100000.0) && in(p.P95, 0.0, 100000.0) && in(p.P99, 0.0, 100000.0) &&
         in(p.Samples, 0, 100000000) && in(p.Timeouts, 0, 100000000) && in(p.Seconds, 0.0, 10000000.0) &&
         p.Series.size() <= maxSeriesPoints;
}

// Ten probes a second at most, for the longest phase.
bool validLatency(const Latency& l) {
  return in(l.Median, 0.0, 100000.0) && in(l.P95, 0.0, 100000.0) && in(l.Jitter, 0.0, 100000.0) &&
         in(l.Samples, 0, 10000000) && in(l.Timeouts, 0, 10000000) && l.P95 >= l.Median;
}

bool validTransfer(const Transfer& t) {
  return in(t.Mbps, 0.0, 10000000.0) && in(t.Seconds, 0.0, 1000000.0) && t.Bytes >= 0 &&
         t.Series.size() <= maxSeriesPoints && (!t.Latency || validLatency(*t.Latency));
}

bool pointsIn(const Series& s, double maxTime, double maxValue) {
  return std::all_of(s.begin(), s.end(), [&](const auto& p) { return in(p[0], 0.0, maxTime) && in(p[1], 0.0, maxValue); });
}

Expected<void> checkTransfer(const std::optional<Transfer>& t) {
  if (!t) return {};
  if (!validTransfer(*t)) return fail("invalid transfer");
  if (!pointsIn(t->Series, 1000000.0, 10000000.0)) return fail("invalid series point");
  return {};
}

}  // namespace

bool ValidDevice(std::string_view text) { return alnumOfLength(text, 16, 32); }
bool ValidResultID(std::string_view text) { return alnumOfLength(text, 10, 10); }

Expected<void> Result::Validate() {
  if (Proto != "http" && Proto != "ws") return fail("invalid proto " + quoteExcerpt(Proto));
  if (Mode != "sequential" && Mode != "simultaneous") return fail("invalid mode " + quoteExcerpt(Mode));
  if (!in(Port, 1, 65535) || !in(Streams, 1, 128)) return fail("invalid port or streams");
  if (!in(DurationSec, 0.0, 86400.0)) return fail("invalid duration");
  if (Client.empty()) Client = "web";
  if (std::find(clientNames.begin(), clientNames.end(), Client) == clientNames.end()) {
    return fail("invalid client " + quoteExcerpt(Client));
  }
  if (Tests.empty() || Tests.size() > 5) return fail("invalid tests");
  for (const auto& t : Tests) {
    if (std::find(testNames.begin(), testNames.end(), t) == testNames.end()) return fail("invalid test " + quoteExcerpt(t));
  }
  if (UDP && !validUDP(*UDP)) return fail("invalid udp");
  if (Ping) {
    if (!validPing(*Ping)) return fail("invalid ping");
    if (!pointsIn(Ping->Series, 10000000.0, 100000.0)) return fail("invalid ping series point");
  }
  ORV_TRY(checkTransfer(Download));
  ORV_TRY(checkTransfer(Upload));
  if (!Ping && !Download && !Upload && !UDP) return fail("result has no measurements");
  return {};
}

}  // namespace orvalent::results
