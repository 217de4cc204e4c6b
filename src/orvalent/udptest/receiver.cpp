#include "orvalent/udptest/receiver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "orvalent/base/round.hpp"
#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest {

bool Bitset::set(std::uint32_t i) {
  std::size_t w = i / 64;
  if (words.size() <= w) words.resize(w + 1, 0);
  std::uint64_t bit = std::uint64_t{1} << (i % 64);
  bool was = (words[w] & bit) != 0;
  words[w] |= bit;
  return was;
}

void Receiver::record(std::uint32_t seq, std::int64_t rttNs) {
  std::lock_guard lock(mu);
  double ms = static_cast<double>(rttNs) / 1e6;
  // Echoes beyond the tracked range are counted but never seen as duplicates.
  bool duplicate = seq < trackedSeqs && seen.set(seq);
  if (duplicate) {
    ++dups;
    return;
  }
  ++received;
  if (any && seq < maxSeq) ++ooo;
  if (!any || seq > maxSeq) {
    maxSeq = seq;
    any = true;
  }
  if (received > 1) {
    jitterSum += std::abs(ms - lastRtt);
    ++jitterN;
  }
  lastRtt = ms;
  if (received == 1 || ms < minRtt) minRtt = ms;
  maxRtt = std::max(maxRtt, ms);
  if (rtts.size() < maxRtTs) rtts.push_back(ms);
}

Progress Receiver::progress(std::chrono::nanoseconds elapsed, std::int64_t sent, std::int64_t rate) const {
  std::lock_guard lock(mu);
  Progress p;
  p.elapsed = elapsed;
  p.sent = sent;
  p.received = received;
  p.rtt = lastRtt;
  p.jitter = jitterN > 0 ? jitterSum / static_cast<double>(jitterN) : 0;
  // Probes older than about a second should have their echoes by now. Only
  // tracked sequence numbers can be told apart, so a long test is judged on those
  // rather than counting every later probe as lost.
  std::int64_t n = std::min<std::int64_t>(sent - rate, trackedSeqs);
  if (n > 0) p.lossPct = static_cast<double>(n - receivedBelow(n)) / static_cast<double>(n) * 100;
  return p;
}

std::int64_t Receiver::receivedBelow(std::int64_t n) const {
  if (n <= 0) return 0;
  auto whole = static_cast<std::size_t>(n / 64);
  std::size_t w = std::min(whole, seen.words.size());
  std::int64_t count = 0;
  for (std::size_t i = 0; i < w; ++i) count += std::popcount(seen.words[i]);
  if (w < seen.words.size() && n % 64 != 0) {
    std::uint64_t mask = (std::uint64_t{1} << (n % 64)) - 1;
    count += std::popcount(seen.words[w] & mask);
  }
  return count;
}

double pct(std::int64_t part, std::int64_t whole) {
  double v = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  return round2(std::clamp(v, 0.0, 100.0));
}

Outcome figures(const Receiver& r, std::int64_t sent, const std::optional<Summary>& summary, std::int64_t rate,
                std::int64_t size, std::chrono::nanoseconds sending) {
  Outcome o;
  o.sent = sent;
  o.received = r.received;
  o.lossPct = sent > 0 ? pct(sent - r.received, sent) : 0;
  if (summary) {
    std::int64_t s = (*summary)[0];
    o.serverReceived = s;
    if (s > sent || s < r.received) {
      // The server saw more than was sent, or fewer than it echoed: its count
      // cannot be right, so neither can a split built on it.
      o.splitUntrusted = true;
      o.upLossPct = -1;
      o.downLossPct = -1;
    } else {
      o.upLossPct = sent > 0 ? pct(sent - s, sent) : 0;
      o.downLossPct = s > 0 ? pct(s - r.received, s) : 0;
    }
  } else {
    o.serverReceived = -1;
    o.upLossPct = -1;
    o.downLossPct = -1;
  }
  o.outOfOrder = r.ooo;
  o.duplicates = r.dups;
  if (!r.rtts.empty()) {
    std::vector<double> sorted = r.rtts;
    auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    o.rttMedian = round2(*mid);
  }
  o.rttMin = round2(r.minRtt);
  o.rttMax = round2(r.maxRtt);
  o.jitter = r.jitterN > 0 ? round2(r.jitterSum / static_cast<double>(r.jitterN)) : 0;
  o.rate = rate;
  o.size = size;
  o.seconds = round2(std::chrono::duration<double>(sending).count());
  return o;
}

SendStamps::SendStamps(std::size_t window) : mask_(window - 1), probes_(window), stamps_(window) {}

void SendStamps::handedOver(std::uint32_t seq) {
  probes_[seq & mask_] = Slot{seq, true, next_, 0};
  last_ = seq;
  ++next_;
}

void SendStamps::handedOverOther() {
  last_.reset();
  ++next_;
}

void SendStamps::notHandedOver() {
  --next_;
  if (last_) probes_[*last_ & mask_].used = false;
  last_.reset();
}

void SendStamps::stamped(std::uint32_t number, std::int64_t ns) { stamps_[number & mask_] = Slot{number, true, 0, ns}; }

std::optional<std::int64_t> SendStamps::sendStamp(std::uint32_t seq, std::int64_t headerNs,
                                                  std::int64_t offset) const {
  // The header's time is read just before the send; allow for the clocks'
  // mapping below it and for a send held up a little above it.
  constexpr std::int64_t before = 200'000;
  constexpr std::int64_t after = 2'000'000;
  const Slot& p = probes_[seq & mask_];
  if (!p.used || p.key != seq) return std::nullopt;
  const Slot& st = stamps_[p.number & mask_];
  if (!st.used || st.key != p.number) return std::nullopt;
  // Wrapping: the header comes back from the server and may hold anything.
  auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(st.ns) + static_cast<std::uint64_t>(offset) -
                                     static_cast<std::uint64_t>(headerNs));
  if (d < -before || d > after) return std::nullopt;
  return st.ns;
}

Accepted accept(Receiver& r, std::optional<Summary>& slot, std::uint64_t testId,
                std::span<const std::uint8_t> datagram, std::int64_t recvNs, const Stamps* stamps) {
  auto h = parseHeader(datagram);
  if (!h || h->testId != testId) return Accepted::ignored;
  switch (h->kind) {
    case Kind::echo: {
      std::optional<std::int64_t> stamp;
      if (stamps != nullptr) stamp = stamps->sends.sendStamp(h->seq, h->sendTime, stamps->offset);
      // Wrapping differences: a send time that is far off must not overflow.
      auto diff = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
      };
      std::int64_t rtt = 0;
      if (stamp && stamps->arrival) {
        // Both ends on the stamps' clock: nothing of the test's clock, or of
        // when the datagram was read, enters the round trip.
        rtt = diff(*stamps->arrival, *stamp);
      } else {
        rtt = diff(recvNs, stamp ? *stamp + stamps->offset : h->sendTime);
      }
      // The send time comes back from the server: one it changed cannot make a
      // round trip negative or longer than the test.
      rtt = std::clamp<std::int64_t>(rtt, 0, std::max<std::int64_t>(recvNs, 0));
      r.record(h->seq, rtt);
      return Accepted::echo;
    }
    case Kind::summary: {
      auto counts = parseSummary(datagram);
      if (!counts || slot) return Accepted::ignored;
      slot = *counts;
      return Accepted::summary;
    }
    case Kind::status: {
      auto st = parseStatus(datagram);
      if (!st) return Accepted::ignored;
      std::lock_guard lock(r.mu);
      if (r.status && (*r.status != TestStatus::admitted || *st == TestStatus::admitted)) return Accepted::ignored;
      r.status = *st;
      return Accepted::status;
    }
    default:
      return Accepted::ignored;
  }
}

}  // namespace orvalent::udptest
