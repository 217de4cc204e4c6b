#pragma once
// One fuzz input for the packet-loss receive path: a run of datagrams read by
// the receive task, then the live and final figures. Gives the broken invariant,
// or nullptr. Shared by the libFuzzer target and the random-input unit test.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvalent/udptest/receiver.hpp"
#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t bytes(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  // The next n bytes, zero-padded when the input runs out.
  void take(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline bool inPct(double v) { return std::isfinite(v) && v >= 0 && v <= 100; }

inline const char* receive(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t testId = 0x0102030405060708ull;
  static constexpr std::uint8_t magic[4] = {'O', 'R', 'V', 'U'};
  Input in(data, size);
  const auto sent = static_cast<std::int64_t>(in.bytes(3));
  const auto rate = static_cast<std::int64_t>(in.bytes(2)) + 1;

  Receiver r;
  std::optional<Summary> slot;
  std::int64_t echoes = 0;
  std::vector<std::uint8_t> d;
  d.reserve(2048);
  for (int count = 0; !in.empty() && count < 4096; ++count) {
    const std::uint8_t mode = in.byte();
    d.resize(in.bytes(2) % 2049);
    in.take(d.data(), d.size());
    // Half the datagrams are steered past the magic and the test id, with a
    // kind near the valid ones and small sequence numbers, so that the books fill.
    if ((mode & 1) && d.size() >= 20) {
      std::memcpy(d.data(), magic, 4);
      d[4] = wireVersion;
      d[5] = static_cast<std::uint8_t>((mode >> 1) % 8);
      putU64(d.data() + 8, testId);
      if (mode & 0x10) d[16] = d[17] = d[18] = 0;
    }
    const auto recvNs = static_cast<std::int64_t>(in.bytes(8));

    auto h = parseHeader(d);
    const bool framed = d.size() >= headerSize && std::memcmp(d.data(), magic, 4) == 0 && d[4] == wireVersion;
    if (h.has_value() != framed) return "parseHeader accepts exactly the framed datagrams";
    if (h) {
      std::vector<std::uint8_t> again(headerSize);
      putHeader(again, *h);
      if (std::memcmp(again.data(), d.data(), 6) != 0 || std::memcmp(again.data() + 8, d.data() + 8, 20) != 0)
        return "putHeader(parseHeader(d)) gives back the header";
    }
    const bool hadSummary = slot.has_value();
    std::optional<TestStatus> hadStatus;
    {
      std::lock_guard lock(r.mu);
      hadStatus = r.status;
    }
    const auto got = accept(r, slot, testId, d, recvNs);
    const bool ours = h && h->testId == testId;
    const bool echo = ours && h->kind == Kind::echo;
    const bool summary = ours && h->kind == Kind::summary && d.size() >= summarySize && !hadSummary;
    const bool statusFramed = ours && h->kind == Kind::status && d.size() >= statusSize;
    const auto said = statusFramed ? std::optional(static_cast<TestStatus>(getU32(d.data() + headerSize))) : std::nullopt;
    // A refusal stands: only a first status, or a refusal after admitted, changes it.
    const bool status = said && (!hadStatus || (*hadStatus == TestStatus::admitted && *said != TestStatus::admitted));
    if (got != (echo ? Accepted::echo : summary ? Accepted::summary : status ? Accepted::status : Accepted::ignored))
      return "accept sorts by test id, kind and length";
    {
      std::lock_guard lock(r.mu);
      if (r.status != (status ? said : hadStatus)) return "the status kept is the first, or a refusal after admitted";
    }
    if (echo) ++echoes;
    if (summary && (*slot)[0] != getU32(d.data() + headerSize)) return "the summary's count is read at offset 28";
    if (hadSummary != slot.has_value() && !summary) return "only the first summary fills the slot";
  }

  std::lock_guard lock(r.mu);
  if (r.received + r.dups != echoes) return "every accepted echo is either new or a duplicate";
  if (r.ooo > r.received || r.ooo < 0) return "late echoes are among the received";
  if (r.rtts.size() != static_cast<std::size_t>(std::min<std::int64_t>(r.received, maxRtTs)))
    return "one round-trip time per distinct echo, up to the bound";
  if (r.seen.words.size() > trackedSeqs / 64) return "the bitset stays within its bound";
  if (r.received > 0 && (r.minRtt > r.maxRtt || r.lastRtt < r.minRtt || r.lastRtt > r.maxRtt))
    return "the latest round trip lies between the smallest and the largest";
  if (r.receivedBelow(sent) > r.received) return "no more marked below n than received";

  auto o = figures(r, sent, slot, rate, 44, std::chrono::nanoseconds(sent));
  if (!inPct(o.lossPct)) return "LossPct within 0-100";
  if (slot) {
    if (o.splitUntrusted) {
      if (o.upLossPct != -1 || o.downLossPct != -1) return "no split from an impossible count";
      if (o.serverReceived <= sent && o.serverReceived >= r.received) return "only an impossible count is distrusted";
    } else if (!inPct(o.upLossPct) || !inPct(o.downLossPct)) {
      return "the split within 0-100 with a summary";
    }
    if (o.serverReceived != (*slot)[0]) return "ServerReceived is the summary's count";
  } else if (o.upLossPct != -1 || o.downLossPct != -1 || o.serverReceived != -1) {
    return "no split without a summary";
  }
  if (std::isnan(o.rttMedian) || std::isnan(o.jitter)) return "round-trip figures are numbers";
  if (o.received != r.received || o.duplicates != r.dups || o.outOfOrder != r.ooo) return "counts carried over";
  return nullptr;
}

// The live figures take the lock themselves, so they are checked apart.
inline const char* liveFigures(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Receiver r;
  const auto rate = static_cast<std::int64_t>(in.bytes(2)) + 1;
  while (!in.empty()) {
    auto seq = static_cast<std::uint32_t>(in.bytes(1) & 1 ? in.bytes(1) : in.bytes(4));
    r.record(seq, static_cast<std::int64_t>(in.bytes(4)));
  }
  for (std::int64_t sent : {std::int64_t{0}, rate, rate + 1, r.received + rate, std::int64_t{trackedSeqs} * 2}) {
    auto p = r.progress(std::chrono::nanoseconds(1), sent, rate);
    if (!inPct(p.lossPct)) return "live LossPct within 0-100";
    if (p.received != r.received || p.sent != sent) return "live counts carried over";
  }
  return nullptr;
}

}  // namespace orvalent::udptest::fuzz
