/*
 * Answers the packet-loss test's datagrams in place and keeps the tallies behind the answers. A
 * parsed datagram goes to recordProbe, counts or admitTest; each first expires idle tests, then
 * looks its test up, and the two that may open one fall back on admit. Tests sit in a list ordered
 * by last activity, an index points into that list by address and id, and a record per address
 * holds its number of open tests and its rate tokens, so the three have to change together. No
 * lock guards them: calls must not overlap.
 */
#include "probe_table.hpp"

#include <algorithm>

#include "orvalent/udptest/wire.hpp"

namespace orvalent::server {

using udptest::Kind;
using udptest::TestStatus;

ProbeTable::ProbeTable(Limits limits) : limits_(limits) {
  // With room for none, admit would refuse every test.
  limits_.maxTests = std::max<std::size_t>(limits_.maxTests, 1);
  // Whole words keep the ring arithmetic simple.
  limits_.window = std::max<std::uint32_t>(64, limits_.window / 64 * 64);
}

static_assert(udptest::summarySize <= ProbeTable::minDatagram, "a summary is never larger than its request");
static_assert(udptest::statusSize <= ProbeTable::minDatagram, "a status is never larger than its request");

std::size_t ProbeTable::KeyHash::operator()(const Key& k) const noexcept {
  return AddressKeyHash{}(k.from) ^ std::hash<std::uint64_t>{}(k.id * 0x9E3779B97F4A7C15ull);
}

std::size_t ProbeTable::answer(const Address& from, std::span<std::uint8_t> buf, std::size_t n,
                               Clock::time_point now) {
  // The lower bound, with the assertions above, guarantees that a status or summary fits in buf
  // and is no longer than the request.
  if (n < minDatagram || n > maxDatagram || n > buf.size()) return 0;
  auto h = udptest::parseHeader(buf.first(n));
  if (!h) return 0;
  auto status = [&](TestStatus s) {
    udptest::putStatus(buf, s);
    return udptest::statusSize;
  };
  switch (h->kind) {
    case Kind::probe:
      // A probe flagged as opened by request may not open a test itself, so once its test is gone
      // it hears unknown instead of starting a fresh count halfway through.
      switch (recordProbe(from, h->testId, h->seq, now, (h->flags & udptest::flagOpenedByRequest) == 0)) {
        case Heard::counted:
          udptest::makeEcho(buf.first(n));
          return n;
        // Said, not kept silent: without an echo the probe would read as lost.
        case Heard::busy: return status(TestStatus::busy);
        case Heard::unknown: return status(TestStatus::unknown);
      }
      return 0;
    case Kind::summaryRequest: {
      // A count of nothing for a test never counted would read as 100 % loss.
      auto c = counts(from, h->testId, now);
      if (!c) return status(TestStatus::unknown);
      udptest::putSummary(buf, {c->received, c->duplicates, c->outOfOrder, c->maxSeq});
      return udptest::summarySize;
    }
    case Kind::admissionRequest:
      return status(admitTest(from, h->testId, now) ? TestStatus::admitted : TestStatus::busy);
    default:
      return 0;
  }
}

// The list node goes last because it->key is read until then. The sender's record stays with its
// tokens, so losing a test does not renew the address's burst.
void ProbeTable::drop(std::list<Test>::iterator it) {
  if (auto s = senders_.find(it->key.from); s != senders_.end() && s->second.tests > 0) --s->second.tests;
  index_.erase(it->key);
  lru_.erase(it);
}

// Every lookup moves its test to the front as it sets lastSeen, so the oldest is at the back and
// the loop can stop at the first one still fresh.
void ProbeTable::expire(Clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().lastSeen > limits_.maxIdle) drop(std::prev(lru_.end()));
}

// Expects a key that find has just missed. The new test is at the front of the list, but its
// lastSeen is left for the caller to set.
ProbeTable::Test* ProbeTable::admit(const Key& key, Clock::time_point now) {
  auto s = senders_.find(key.from);
  if (s == senders_.end()) {
    // Addresses without tests only carry their rate state; forgetting them
    // when there are many keeps this map bounded too.
    if (senders_.size() >= 4 * limits_.maxTests) std::erase_if(senders_, [](const auto& e) { return e.second.tests == 0; });
    s = senders_.emplace(key.from, Sender{0, static_cast<double>(limits_.newTestBurst), now}).first;
  }
  Sender& snd = s->second;
  if (now > snd.refilled && limits_.newTestRefill.count() > 0) {
    // Fractions are kept: at one token per second, 2.5 s add 2.5 tokens, up to the burst.
    double add = std::chrono::duration<double>(now - snd.refilled) / limits_.newTestRefill;
    snd.tokens = std::min<double>(limits_.newTestBurst, snd.tokens + add);
    snd.refilled = now;
  }
  // Checked before any eviction, so an address over its limits pushes nobody out.
  if (snd.tests >= limits_.maxTestsPerSender || snd.tokens < 1) return nullptr;

  Test* t = nullptr;
  if (index_.size() >= limits_.maxTests) {
    // The least recently active test gives way only once it has gone quiet.
    if (lru_.empty() || now - lru_.back().lastSeen < limits_.keep) return nullptr;
    auto old = std::prev(lru_.end());
    // The old test may belong to the newcomer's own address; its count then drops here and rises
    // again below.
    if (auto os = senders_.find(old->key.from); os != senders_.end() && os->second.tests > 0) --os->second.tests;
    index_.erase(old->key);
    // Its memory is reused for the newcomer.
    lru_.splice(lru_.begin(), lru_, old);
    t = &lru_.front();
    std::fill(t->seen.begin(), t->seen.end(), 0);
    t->counts = {};
    t->any = false;
  } else {
    lru_.emplace_front();
    t = &lru_.front();
    t->seen.assign(limits_.window / 64, 0);
  }
  snd.tokens -= 1;
  ++snd.tests;
  t->key = key;
  index_.emplace(key, lru_.begin());
  return t;
}

// Splicing keeps list iterators valid, so the index entry needs no update.
ProbeTable::Test* ProbeTable::find(const Key& key, Clock::time_point now) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  it->second->lastSeen = now;
  return &*it->second;
}

bool ProbeTable::admitTest(const Address& from, std::uint64_t testId, Clock::time_point now) {
  expire(now);
  const Key key{from, testId};
  // Costs no token and leaves the counts as they are.
  if (find(key, now) != nullptr) return true;  // a request sent again
  Test* t = admit(key, now);
  if (t == nullptr) return false;
  t->lastSeen = now;
  return true;
}

ProbeTable::Heard ProbeTable::recordProbe(const Address& from, std::uint64_t testId, std::uint32_t seq,
                                          Clock::time_point now, bool mayOpen) {
  expire(now);
  const Key key{from, testId};
  Test* t = find(key, now);
  if (t == nullptr) {
    if (!mayOpen) return Heard::unknown;
    t = admit(key, now);
    if (t == nullptr) return Heard::busy;
  }
  t->lastSeen = now;

  ProbeCounts& c = t->counts;
  if (!t->any) {
    t->any = true;
    c.maxSeq = seq;
    markSeen(*t, seq);
    ++c.received;
    return Heard::counted;
  }
  // From 10 to 13, slots 11 to 13 are cleared and 13 is marked; a later 11 then finds its bit
  // unset and counts as received and out of order. The bounds are 64-bit so that seq + 1 cannot
  // wrap.
  if (seq > c.maxSeq) {
    // The slots of the sequence numbers that now fall out of the window are reused.
    clearRange(*t, std::uint64_t{c.maxSeq} + 1, std::uint64_t{seq} + 1);
    c.maxSeq = seq;
    markSeen(*t, seq);
    ++c.received;
    return Heard::counted;
  }
  // With a window of 64 and a highest of 100, 37 still has its own slot, while 36 shares the one
  // of 100.
  if (c.maxSeq - seq >= limits_.window) {
    // Too old to tell apart from a duplicate: counted as a late arrival.
    ++c.received;
    ++c.outOfOrder;
    return Heard::counted;
  }
  if (markSeen(*t, seq)) {
    ++c.duplicates;
    return Heard::counted;
  }
  ++c.received;
  if (seq < c.maxSeq) ++c.outOfOrder;
  return Heard::counted;
}

// Returns whether the bit was set before. With a window of 128, sequence number 200 maps to slot
// 72, which is bit 8 of word 1.
bool ProbeTable::markSeen(Test& t, std::uint32_t seq) {
  std::uint32_t i = seq % limits_.window;
  std::uint64_t bit = std::uint64_t{1} << (i % 64);
  std::uint64_t& word = t.seen[i / 64];
  bool was = (word & bit) != 0;
  word |= bit;
  return was;
}

// Clears whole words where it can, which relies on the window being a multiple of 64. With a
// window of 128, the range 60 to 130 clears bits 60 to 63 singly, word 1 at once, then bits 0 and
// 1 of word 0.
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

// Asking also counts as activity and postpones the test's expiry, but it does not open one.
std::optional<ProbeCounts> ProbeTable::counts(const Address& from, std::uint64_t testId, Clock::time_point now) {
  expire(now);
  Test* t = find(Key{from, testId}, now);
  if (t == nullptr) return std::nullopt;
  return t->counts;
}

}  // namespace orvalent::server
