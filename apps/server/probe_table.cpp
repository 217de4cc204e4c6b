#include "probe_table.hpp"

#include <algorithm>

#include "orvalent/udptest/wire.hpp"

namespace orvalent::server {

using udptest::Kind;

ProbeTable::ProbeTable(Limits limits) : limits_(limits) {
  limits_.maxTests = std::max<std::size_t>(limits_.maxTests, 1);
  // Whole words keep the ring arithmetic simple.
  limits_.window = std::max<std::uint32_t>(64, limits_.window / 64 * 64);
}

std::size_t ProbeTable::answer(std::span<std::uint8_t> buf, std::size_t n, Clock::time_point now) {
  if (n < minDatagram || n > maxDatagram || n > buf.size()) return 0;
  auto h = udptest::parseHeader(buf.first(n));
  if (!h) return 0;
  switch (h->kind) {
    case Kind::probe:
      recordProbe(h->testID, h->seq, now);
      buf[5] = static_cast<std::uint8_t>(Kind::echo);
      return n;
    case Kind::summaryRequest: {
      ProbeCounts c = counts(h->testID, now);
      buf[5] = static_cast<std::uint8_t>(Kind::summary);
      udptest::putU32(buf.data() + 28, c.received);
      udptest::putU32(buf.data() + 32, c.duplicates);
      udptest::putU32(buf.data() + 36, c.outOfOrder);
      udptest::putU32(buf.data() + 40, c.maxSeq);
      return udptest::summarySize;
    }
    default:
      return 0;
  }
}

void ProbeTable::expire(Clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().lastSeen > limits_.maxIdle) {
    index_.erase(lru_.back().id);
    lru_.pop_back();
  }
}

void ProbeTable::recordProbe(std::uint64_t testID, std::uint32_t seq, Clock::time_point now) {
  expire(now);
  Test* t = nullptr;
  if (auto it = index_.find(testID); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    t = &lru_.front();
  } else {
    if (index_.size() >= limits_.maxTests) {
      // Reuse the least recently active test's memory for the newcomer.
      index_.erase(lru_.back().id);
      lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
      t = &lru_.front();
      std::fill(t->seen.begin(), t->seen.end(), 0);
      t->counts = {};
      t->any = false;
    } else {
      lru_.emplace_front();
      t = &lru_.front();
      t->seen.assign(limits_.window / 64, 0);
    }
    t->id = testID;
    index_.emplace(testID, lru_.begin());
  }
  t->lastSeen = now;

  ProbeCounts& c = t->counts;
  if (!t->any) {
    t->any = true;
    c.maxSeq = seq;
    markSeen(*t, seq);
    ++c.received;
    return;
  }
  if (seq > c.maxSeq) {
    // The slots of the sequence numbers that now fall out of the window are reused.
    clearRange(*t, std::uint64_t{c.maxSeq} + 1, std::uint64_t{seq} + 1);
    c.maxSeq = seq;
    markSeen(*t, seq);
    ++c.received;
    return;
  }
  if (c.maxSeq - seq >= limits_.window) {
    // Too old to tell apart from a duplicate: counted as a late arrival.
    ++c.received;
    ++c.outOfOrder;
    return;
  }
  if (markSeen(*t, seq)) {
    ++c.duplicates;
    return;
  }
  ++c.received;
  if (seq < c.maxSeq) ++c.outOfOrder;
}

bool ProbeTable::markSeen(Test& t, std::uint32_t seq) {
  std::uint32_t i = seq % limits_.window;
  std::uint64_t bit = std::uint64_t{1} << (i % 64);
  std::uint64_t& word = t.seen[i / 64];
  bool was = (word & bit) != 0;
  word |= bit;
  return was;
}

void ProbeTable::clearRange(Test& t, std::uint64_t from, std::uint64_t to) {
  if (to - from >= limits_.window) {
    std::fill(t.seen.begin(), t.seen.end(), 0);
    return;
  }
  for (std::uint64_t s = from; s < to;) {
    std::uint64_t i = s % limits_.window;
    if (i % 64 == 0 && to - s >= 64) {
      t.seen[i / 64] = 0;
      s += 64;
    } else {
      t.seen[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      ++s;
    }
  }
}

ProbeCounts ProbeTable::counts(std::uint64_t testID, Clock::time_point now) {
  expire(now);
  auto it = index_.find(testID);
  if (it == index_.end()) return {};
  it->second->lastSeen = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->counts;
}

}  // namespace orvalent::server
