#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "orvalent/udptest/receiver.hpp"
#include "orvalent/udptest/wire.hpp"

// Counts allocations made by the current thread while counting is on.
namespace {
thread_local bool countAllocs = false;
thread_local long allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (countAllocs) ++allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvalent::udptest {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ms = 1'000'000;

Outcome finalOf(const Receiver& r, std::int64_t sent, std::optional<Summary> summary = std::nullopt) {
  std::lock_guard lock(r.mu);
  return figures(r, sent, summary, 50, 200, 10s);
}

TEST(Bitset, SetGrowsAndReportsEarlierMarks) {
  Bitset b;
  EXPECT_FALSE(b.set(0));
  EXPECT_TRUE(b.set(0));
  EXPECT_FALSE(b.set(130));
  EXPECT_EQ(b.words.size(), 3u);
  EXPECT_EQ(b.words[2], std::uint64_t{1} << 2);
  EXPECT_FALSE(b.set(63));
  EXPECT_TRUE(b.set(130));
  EXPECT_EQ(b.words[0], (std::uint64_t{1} << 63) | 1);
}

TEST(Receiver, DuplicatesAndOutOfOrder) {
  struct Case {
    std::vector<std::uint32_t> seqs;
    std::int64_t received, dups, ooo;
  };
  const Case cases[] = {
      {{0, 1, 1}, 2, 1, 0},
      {{0, 2, 1}, 3, 0, 1},
      {{0, 3, 1, 2}, 4, 0, 2},
      {{5, 5, 2, 2, 7}, 3, 2, 1},  // a duplicate of a late echo is not late again
      // Beyond the tracked range: counted each time, never a duplicate.
      {{5'000'000, 5'000'000, 5'000'000}, 3, 0, 0},
      {{trackedSeqs - 1, trackedSeqs - 1}, 1, 1, 0},
  };
  for (const auto& c : cases) {
    Receiver r;
    for (auto s : c.seqs) r.record(s, 10 * ms);
    EXPECT_EQ(r.received, c.received) << ::testing::PrintToString(c.seqs);
    EXPECT_EQ(r.dups, c.dups) << ::testing::PrintToString(c.seqs);
    EXPECT_EQ(r.ooo, c.ooo) << ::testing::PrintToString(c.seqs);
    auto o = finalOf(r, static_cast<std::int64_t>(c.seqs.size()));
    EXPECT_EQ(o.received, c.received);
    EXPECT_EQ(o.duplicates, c.dups);
    EXPECT_EQ(o.outOfOrder, c.ooo);
  }
}

TEST(Receiver, RoundTripFigures) {
  struct Case {
    std::vector<std::int64_t> rttNs;
    double median, min, max, jitter;
  };
  const Case cases[] = {
      {{10 * ms, 14 * ms, 11 * ms}, 11, 10, 14, 3.5},
      {{1 * ms, 2 * ms, 3 * ms, 4 * ms}, 3, 1, 4, 1},  // even count: the upper middle value
      {{4 * ms, 3 * ms, 2 * ms, 1 * ms}, 3, 1, 4, 1},
      {{7'654'321}, 7.65, 7.65, 7.65, 0},          // one echo: no jitter yet
      {{1'125'000, 1'124'999}, 1.13, 1.12, 1.13, 0},  // halves away from zero
      {{}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Receiver r;
    std::uint32_t seq = 0;
    for (auto rtt : c.rttNs) r.record(seq++, rtt);
    auto o = finalOf(r, 10);
    EXPECT_DOUBLE_EQ(o.rttMedian, c.median) << ::testing::PrintToString(c.rttNs);
    EXPECT_DOUBLE_EQ(o.rttMin, c.min) << ::testing::PrintToString(c.rttNs);
    EXPECT_DOUBLE_EQ(o.rttMax, c.max) << ::testing::PrintToString(c.rttNs);
    EXPECT_DOUBLE_EQ(o.jitter, c.jitter) << ::testing::PrintToString(c.rttNs);
  }
}

TEST(Receiver, DuplicateChangesNoTimes) {
  Receiver r;
  r.record(0, 10 * ms);
  r.record(1, 14 * ms);
  r.record(1, 500 * ms);  // a duplicate with a wild time
  r.record(2, 11 * ms);
  auto o = finalOf(r, 3);
  EXPECT_DOUBLE_EQ(o.jitter, 3.5);
  EXPECT_DOUBLE_EQ(o.rttMax, 14);
  EXPECT_EQ(r.rtts.size(), 3u);
  EXPECT_DOUBLE_EQ(r.lastRtt, 11);
}

TEST(Receiver, KeepsAtMostTwoMillionTimes) {
  Receiver r;
  const std::int64_t n = static_cast<std::int64_t>(maxRtTs) + 5;
  for (std::int64_t i = 0; i < n; ++i) r.record(static_cast<std::uint32_t>(i), (i == n - 1 ? 99 : 1) * ms);
  EXPECT_EQ(r.rtts.size(), maxRtTs);
  EXPECT_EQ(r.received, n);
  auto o = finalOf(r, n);
  EXPECT_DOUBLE_EQ(o.rttMax, 99);  // still counted after the list is full
  EXPECT_DOUBLE_EQ(o.rttMedian, 1);
}

TEST(Statistics, LossSplitByDirection) {
  struct Case {
    const char* name;
    std::int64_t sent, received;
    std::optional<std::uint32_t> server;
    double loss, up, down;
    std::int64_t serverReceived;
  };
  const Case cases[] = {
      {"split", 100, 90, 95, 10, 5, 5.26, 95},
      {"no summary", 100, 90, std::nullopt, 10, -1, -1, -1},
      {"server saw none", 100, 0, 0, 100, 100, 0, 0},
      {"all lost on the way back", 100, 0, 100, 100, 0, 100, 100},
      {"nothing sent", 0, 0, 0, 0, 0, 0, 0},
      {"nothing sent, no summary", 0, 0, std::nullopt, 0, -1, -1, -1},
      // A server count above what was sent, or below what came back, is a lie:
      // no split is given.
      {"server overcounts", 100, 100, 120, 0, -1, -1, 120},
      {"server undercounts", 100, 100, 80, 0, -1, -1, 80},
      {"server counts exactly what came back", 100, 80, 80, 20, 20, 0, 80},
      {"two thirds", 3, 1, 3, 66.67, 0, 66.67, 3},
  };
  for (const auto& c : cases) {
    Receiver r;
    for (std::int64_t i = 0; i < c.received; ++i) r.record(static_cast<std::uint32_t>(i), 1 * ms);
    std::optional<Summary> summary;
    if (c.server) summary = Summary{*c.server, 1, 2, 3};
    auto o = finalOf(r, c.sent, summary);
    EXPECT_EQ(o.sent, c.sent) << c.name;
    EXPECT_EQ(o.received, c.received) << c.name;
    EXPECT_EQ(o.serverReceived, c.serverReceived) << c.name;
    EXPECT_DOUBLE_EQ(o.lossPct, c.loss) << c.name;
    EXPECT_DOUBLE_EQ(o.upLossPct, c.up) << c.name;
    EXPECT_DOUBLE_EQ(o.downLossPct, c.down) << c.name;
    EXPECT_EQ(o.splitUntrusted, c.server && c.up < 0) << c.name;
  }
}

TEST(Statistics, RateSizeAndSeconds) {
  Receiver r;
  std::lock_guard lock(r.mu);
  auto o = figures(r, 0, std::nullopt, 10000, 1400, 10'004'999'999ns);
  EXPECT_EQ(o.rate, 10000);
  EXPECT_EQ(o.size, 1400);
  EXPECT_DOUBLE_EQ(o.seconds, 10.0);
  EXPECT_DOUBLE_EQ(figures(r, 0, std::nullopt, 1, 44, 1'125'000'000ns).seconds, 1.13);
}

TEST(SendStamps, KernelSendTimesByProbeWhereTheyFit) {
  // Probes 0-3 go out as datagrams 0, 1, 3 and 4 (a summary request took 2);
  // probe 4's send fails and takes no number. The window holds 8. Stamps may
  // be read in any order against the hand-overs. The stamps' clock runs 5 s
  // ahead of the test's.
  constexpr std::int64_t ahead = 5000 * ms;
  SendStamps st(8);
  st.stamped(0, ahead + 1000 * ms + 5000);  // read before the hand-over was seen
  st.handedOver(0);
  st.handedOver(1);
  st.handedOverOther();
  st.handedOver(2);
  st.handedOver(3);
  st.handedOver(4);
  st.notHandedOver();
  st.stamped(1, ahead + 1010 * ms + 3 * ms);  // 3 ms after its header's time: not its own
  st.stamped(2, ahead + 1015 * ms);           // the summary request's: no probe
  st.stamped(3, ahead + 1020 * ms + 7000);
  struct Case {
    const char* name;
    std::uint32_t seq;
    std::int64_t header;
    std::optional<std::int64_t> want;
  };
  constexpr std::int64_t far = std::numeric_limits<std::int64_t>::min();
  for (const auto& c : {
           Case{"stamped", 0, 1000 * ms, ahead + 1000 * ms + 5000},
           Case{"stamp too late for the header", 1, 1010 * ms, std::nullopt},
           Case{"numbers stay in step past another datagram", 2, 1020 * ms, ahead + 1020 * ms + 7000},
           Case{"never stamped", 3, 1030 * ms, std::nullopt},
           Case{"failed send", 4, 1040 * ms, std::nullopt},
           Case{"same slot, other probe", 8, 1000 * ms, std::nullopt},
           Case{"header from a hostile server", 0, far, std::nullopt},
       }) {
    EXPECT_EQ(st.sendStamp(c.seq, c.header, -ahead), c.want) << c.name;
  }
  // The failed send's number goes to the next datagram.
  st.handedOver(5);
  st.stamped(5, ahead + 1050 * ms + 1000);
  EXPECT_EQ(st.sendStamp(5, 1050 * ms, -ahead), ahead + 1050 * ms + 1000);
  EXPECT_FALSE(st.sendStamp(4, 1050 * ms, -ahead));
  // A stamp whose slot was taken by a later datagram is no longer found.
  st.stamped(11, ahead + 1100 * ms);
  EXPECT_FALSE(st.sendStamp(2, 1020 * ms, -ahead));

  // An echo is timed from both stamps where it has them, else from its
  // arrival on the test's clock.
  Receiver r;
  std::optional<Summary> slot;
  std::vector<std::uint8_t> echo(headerSize);
  putHeader(echo, Header{Kind::echo, 7, 0, 1000 * ms});
  Stamps arrivalUnstamped{st, std::nullopt, -ahead};
  ASSERT_EQ(accept(r, slot, 7, echo, 1012 * ms, &arrivalUnstamped), Accepted::echo);
  EXPECT_DOUBLE_EQ(r.lastRtt, 12 - 0.005);
  // Probe 5 is stamped at 1050.001 ms and its echo at 1068 ms, read at 1070 ms.
  putHeader(echo, Header{Kind::echo, 7, 5, 1050 * ms});
  Stamps bothStamped{st, ahead + 1068 * ms, -ahead};
  ASSERT_EQ(accept(r, slot, 7, echo, 1070 * ms, &bothStamped), Accepted::echo);
  EXPECT_DOUBLE_EQ(r.lastRtt, 18 - 0.001);
}

TEST(Progress, LiveFigures) {
  Receiver r;
  auto p = r.progress(100ms, 5, 50);
  EXPECT_EQ(p, (Progress{100ms, 5, 0, 0, 0, 0}));
  r.record(0, 10 * ms);
  r.record(1, 14 * ms);
  r.record(2, 11'500'000);
  p = r.progress(3s, 3, 50);
  EXPECT_EQ(p.elapsed, 3s);
  EXPECT_EQ(p.sent, 3);
  EXPECT_EQ(p.received, 3);
  EXPECT_DOUBLE_EQ(p.rtt, 11.5);  // not rounded
  EXPECT_DOUBLE_EQ(p.jitter, 3.25);
  EXPECT_DOUBLE_EQ(p.lossPct, 0);  // nothing older than a second's worth yet
}

TEST(Progress, LossCountsOnlyProbesOlderThanASecond) {
  // Rate 50, 120 sent: sequence numbers 0-69 are judged. Echoes of 0-59 and
  // 100-119 came back, so 60-69 are the missing ten of seventy.
  Receiver r;
  for (std::uint32_t s = 0; s < 60; ++s) r.record(s, 1 * ms);
  for (std::uint32_t s = 100; s < 120; ++s) r.record(s, 1 * ms);
  auto p = r.progress(2400ms, 120, 50);
  EXPECT_DOUBLE_EQ(p.lossPct, 10.0 / 70 * 100);
  EXPECT_EQ(p.received, 80);
  EXPECT_DOUBLE_EQ(r.progress(2400ms, 50, 50).lossPct, 0);
  EXPECT_DOUBLE_EQ(r.progress(2400ms, 51, 50).lossPct, 0);
}

TEST(Progress, ReceivedBelowCountsWholeAndPartWords) {
  Receiver r;
  for (std::uint32_t s : {0u, 5u, 63u, 64u, 70u, 127u, 200u}) r.record(s, 1 * ms);
  std::lock_guard lock(r.mu);
  struct Case {
    std::int64_t n, want;
  };
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{6, 2}, Case{63, 2}, Case{64, 3}, Case{65, 4}, Case{71, 5},
                 Case{128, 6}, Case{201, 7}, Case{100000, 7}, Case{-5, 0}}) {
    EXPECT_EQ(r.receivedBelow(c.n), c.want) << c.n;
  }
}

TEST(Progress, LongTestJudgesOnlyTrackedSequenceNumbers) {
  // Every tracked probe came back; probes beyond the range cannot be marked and
  // must not turn into live loss.
  Receiver r;
  r.seen.words.assign(trackedSeqs / 64, ~std::uint64_t{0});
  const std::int64_t rate = 10000;
  EXPECT_DOUBLE_EQ(r.progress(500s, trackedSeqs + rate + 600'000, rate).lossPct, 0);
  r.seen.words[0] = ~std::uint64_t{1};  // sequence number 0 missing
  EXPECT_DOUBLE_EQ(r.progress(500s, trackedSeqs + rate + 600'000, rate).lossPct, 100.0 / trackedSeqs);
}

std::vector<std::uint8_t> datagram(Kind kind, std::uint64_t id, std::uint32_t seq, std::int64_t sendTime,
                                   std::size_t size = 64) {
  std::vector<std::uint8_t> d(size);
  putHeader(d, Header{kind, id, seq, sendTime});
  return d;
}

TEST(Accept, EchoesOfThisTestOnly) {
  constexpr std::uint64_t id = 0xABCDEF0123456789ull;
  Receiver r;
  std::optional<Summary> slot;
  EXPECT_EQ(accept(r, slot, id, datagram(Kind::echo, id, 0, 1 * ms), 11 * ms), Accepted::echo);
  EXPECT_DOUBLE_EQ(r.lastRtt, 10);

  // None of these may change anything.
  auto foreign = datagram(Kind::echo, id ^ 1, 1, 0);
  auto version2 = datagram(Kind::echo, id, 2, 0);
  version2[4] = 2;
  auto badMagic = datagram(Kind::echo, id, 3, 0);
  badMagic[3] = 'X';
  auto shortOne = datagram(Kind::echo, id, 4, 0, 28);
  shortOne.resize(27);
  auto probe = datagram(Kind::probe, id, 5, 0);
  auto request = datagram(Kind::summaryRequest, id, 0, 0);
  auto kind9 = datagram(static_cast<Kind>(9), id, 6, 0);
  auto foreignSummary = datagram(Kind::summary, id + 1, 0, 0, 44);
  auto shortSummary = datagram(Kind::summary, id, 0, 0, 43);
  for (const auto* d : {&foreign, &version2, &badMagic, &shortOne, &probe, &request, &kind9, &foreignSummary,
                        &shortSummary}) {
    EXPECT_EQ(accept(r, slot, id, *d, 20 * ms), Accepted::ignored);
  }
  EXPECT_EQ(r.received, 1);
  EXPECT_EQ(r.dups, 0);
  EXPECT_EQ(r.maxSeq, 0u);
  EXPECT_FALSE(slot.has_value());

  // An echo may carry more than the header: only the header is read.
  EXPECT_EQ(accept(r, slot, id, datagram(Kind::echo, id, 1, 0, 2048), 3 * ms), Accepted::echo);
  EXPECT_EQ(r.received, 2);
}

TEST(Accept, FirstSummaryFillsTheSlot) {
  constexpr std::uint64_t id = 42;
  Receiver r;
  std::optional<Summary> slot;
  auto s1 = datagram(Kind::summary, id, 0, 0, 44);
  putU32(s1.data() + 28, 95);
  putU32(s1.data() + 32, 1);
  putU32(s1.data() + 36, 0xFFFFFFFF);
  putU32(s1.data() + 40, 3);
  auto s2 = datagram(Kind::summary, id, 0, 0, 60);
  putU32(s2.data() + 28, 7);
  EXPECT_EQ(accept(r, slot, id, s1, 0), Accepted::summary);
  EXPECT_EQ(accept(r, slot, id, s2, 0), Accepted::ignored);  // the slot is full: dropped
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, (Summary{95, 1, 0xFFFFFFFF, 3}));
  EXPECT_EQ(r.received, 0);
}

TEST(Accept, WildSendTimeDoesNotOverflow) {
  Receiver r;
  std::optional<Summary> slot;
  accept(r, slot, 1, datagram(Kind::echo, 1, 0, INT64_MIN), INT64_MAX);
  accept(r, slot, 1, datagram(Kind::echo, 1, 1, INT64_MAX), 0);
  EXPECT_EQ(r.received, 2);
}

TEST(Accept, NoAllocationPerDatagram) {
  constexpr std::uint64_t id = 7;
  Receiver r;
  std::optional<Summary> slot;
  auto d = datagram(Kind::echo, id, 0, 0);
  countAllocs = true;
  allocs = 0;
  for (std::uint32_t s = 0; s < 100'000; ++s) {
    putU32(d.data() + 16, s);
    accept(r, slot, id, d, 1 * ms);
    accept(r, slot, id, d, 1 * ms);  // and its duplicate
  }
  countAllocs = false;
  EXPECT_EQ(r.received, 100'000);
  // Only the geometric growth of the books allocates.
  EXPECT_GT(allocs, 0);
  EXPECT_LT(allocs, 80);
}

}  // namespace
}  // namespace orvalent::udptest
