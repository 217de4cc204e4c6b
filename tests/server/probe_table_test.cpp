#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "orvalent/udptest/wire.hpp"
#include "probe_table.hpp"

namespace orvalent::server {
namespace {

using udptest::Header;
using udptest::Kind;
using udptest::TestStatus;
constexpr std::size_t refused = udptest::statusSize;
using namespace std::chrono_literals;

std::vector<std::uint8_t> datagram(Kind kind, std::uint64_t id, std::uint32_t seq, std::size_t size = 64,
                                   std::int64_t sendTime = 0, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 28; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7);
  udptest::putHeader(d, Header{kind, id, seq, sendTime, flags});
  return d;
}

const auto t0 = ProbeTable::Clock::time_point{} + 1h;

ProbeTable::Address addr(std::uint8_t last) {
  ProbeTable::Address a{};
  a[10] = a[11] = 0xFF;  // IPv4-mapped 192.0.2.x
  a[12] = 192, a[14] = 2, a[15] = last;
  return a;
}
const ProbeTable::Address A = addr(1), B = addr(2);

ProbeCounts summaryOf(ProbeTable& table, std::uint64_t id, ProbeTable::Clock::time_point now = t0,
                      const ProbeTable::Address& from = A) {
  auto d = datagram(Kind::summaryRequest, id, 0, 200);
  std::size_t n = table.answer(from, d, d.size(), now);
  EXPECT_EQ(n, 44u);
  auto h = udptest::parseHeader(std::span(d).first(n));
  EXPECT_TRUE(h.has_value());
  if (h) {
    EXPECT_EQ(h->kind, Kind::summary);
    EXPECT_EQ(h->testId, id);
  }
  return {udptest::getU32(&d[28]), udptest::getU32(&d[32]), udptest::getU32(&d[36]), udptest::getU32(&d[40])};
}

// The status the table answers a datagram with; none when it answers otherwise.
std::optional<TestStatus> statusOf(ProbeTable& table, Kind kind, std::uint64_t id, ProbeTable::Clock::time_point now = t0,
                                   const ProbeTable::Address& from = A, std::uint8_t flags = 0) {
  auto d = datagram(kind, id, 0, 64, 0, flags);
  std::size_t n = table.answer(from, d, d.size(), now);
  if (n != udptest::statusSize) return std::nullopt;
  auto h = udptest::parseHeader(std::span(d).first(n));
  EXPECT_TRUE(h && h->testId == id);
  return udptest::parseStatus(std::span(d).first(n));
}

// The length of the answer: the probe's own when it was counted, a status's when refused.
std::size_t send(ProbeTable& table, std::uint64_t id, std::uint32_t seq, ProbeTable::Clock::time_point now = t0,
                 const ProbeTable::Address& from = A) {
  auto d = datagram(Kind::probe, id, seq);
  return table.answer(from, d, d.size(), now);
}

void probe(ProbeTable& table, std::uint64_t id, std::uint32_t seq, ProbeTable::Clock::time_point now = t0,
           const ProbeTable::Address& from = A) {
  ASSERT_EQ(send(table, id, seq, now, from), 64u);
}

TEST(ProbeTable, EchoKeepsLengthHeaderAndPadding) {
  ProbeTable table;
  for (std::size_t size : {44u, 200u, 1400u}) {
    auto d = datagram(Kind::probe, 0xABCDEF0123456789ull, 77, size, 123456789);
    auto sent = d;
    ASSERT_EQ(table.answer(A, d, size, t0), size);
    auto h = udptest::parseHeader(d);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Header{Kind::echo, 0xABCDEF0123456789ull, 77, 123456789}));
    sent[5] = static_cast<std::uint8_t>(Kind::echo);
    EXPECT_EQ(d, sent);  // only the kind changed
  }
}

TEST(ProbeTable, SummaryCountsDistinctDuplicatesAndLateProbes) {
  ProbeTable table;
  for (std::uint32_t seq : {0u, 1u, 1u, 3u, 2u, 0u, 5u, 4u}) probe(table, 42, seq);
  probe(table, 43, 9);  // another test does not mix in
  EXPECT_EQ(summaryOf(table, 42), (ProbeCounts{.received = 6, .duplicates = 2, .outOfOrder = 2, .maxSeq = 5}));
  EXPECT_EQ(summaryOf(table, 43), (ProbeCounts{.received = 1, .duplicates = 0, .outOfOrder = 0, .maxSeq = 9}));
}

TEST(ProbeTable, SummaryOfUnknownTestIsToldUnknownAndCreatesNothing) {
  // A count of 0 would read as 100 % loss to a client the table never took.
  ProbeTable table;
  EXPECT_EQ(statusOf(table, Kind::summaryRequest, 7), TestStatus::unknown);
  EXPECT_EQ(table.tests(), 0u);
}

TEST(ProbeTable, MalformedDatagramsGetNoAnswer) {
  ProbeTable table;
  auto good = datagram(Kind::probe, 1, 0, 100);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> d;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a probe", datagram(Kind::probe, 1, 0, 43)});
  cases.push_back({"longer than a probe", datagram(Kind::probe, 1, 0, 1401)});
  auto magic = good;
  magic[0] = 'X';
  cases.push_back({"foreign magic", magic});
  auto version = good;
  version[4] = 2;
  cases.push_back({"version 2", version});
  cases.push_back({"an echo", datagram(Kind::echo, 1, 0)});
  cases.push_back({"a summary", datagram(Kind::summary, 1, 0)});
  auto unknown = good;
  unknown[5] = 9;
  cases.push_back({"unknown kind", unknown});
  cases.push_back({"a short summary request", datagram(Kind::summaryRequest, 1, 0, 40)});
  for (auto& c : cases) {
    auto d = c.d;
    EXPECT_EQ(table.answer(A, d, d.size(), t0), 0u) << c.what;
  }
  EXPECT_EQ(table.tests(), 0u);
}

TEST(ProbeTable, TestsAreBoundedInNumberQuietOnesGiveWay) {
  ProbeTable table(ProbeTable::Limits{.maxTests = 4, .keep = 15s});
  for (std::uint64_t id = 1; id <= 4; ++id) probe(table, id, 0, t0 + std::chrono::seconds(id));
  // Full, and every test was heard from lately: a newcomer is refused, not echoed.
  EXPECT_EQ(send(table, 5, 0, t0 + 10s), refused);
  EXPECT_EQ(table.tests(), 4u);
  // Tests 1 and 2 have gone quiet: they give way, oldest first.
  probe(table, 3, 1, t0 + 17s);
  probe(table, 6, 0, t0 + 18s);
  probe(table, 7, 0, t0 + 18s);
  EXPECT_EQ(send(table, 8, 0, t0 + 18s), refused);  // 3 and 4 are still active
  EXPECT_EQ(table.tests(), 4u);
  EXPECT_EQ(statusOf(table, Kind::summaryRequest, 1, t0 + 18s), TestStatus::unknown);
  EXPECT_EQ(summaryOf(table, 3, t0 + 18s).received, 2u);
  // A reused slot starts clean.
  probe(table, 9, 3, t0 + 40s);
  EXPECT_EQ(summaryOf(table, 9, t0 + 40s), (ProbeCounts{.received = 1, .duplicates = 0, .outOfOrder = 0, .maxSeq = 3}));
}

TEST(ProbeTable, ATestBelongsToTheAddressItsProbesComeFrom) {
  ProbeTable table(ProbeTable::Limits{.maxTests = 8, .maxTestsPerSender = 4, .newTestBurst = 6,
                                      .newTestRefill = 1s});
  for (std::uint32_t s = 0; s < 10; ++s) probe(table, 42, s);
  // Another address sends the same test id, and sprays made-up ones.
  for (std::uint32_t s = 0; s < 20; ++s) send(table, 42, s, t0, B);
  for (std::uint64_t id = 100; id < 200; ++id) send(table, id, 0, t0, B);
  EXPECT_EQ(summaryOf(table, 42), (ProbeCounts{.received = 10, .duplicates = 0, .outOfOrder = 0, .maxSeq = 9}));
  EXPECT_EQ(summaryOf(table, 42, t0, B).received, 20u);
  // B holds at most 4 tests; the table keeps room for others.
  EXPECT_EQ(table.tests(), 5u);
  EXPECT_EQ(summaryOf(table, 100, t0, B).received, 1u);
  EXPECT_EQ(statusOf(table, Kind::summaryRequest, 150, t0, B), TestStatus::unknown);

  // New tests per address: a burst of 6, then one a second.
  ProbeTable rate(ProbeTable::Limits{.maxTestsPerSender = 100, .newTestBurst = 6, .newTestRefill = 1s});
  int admitted = 0;
  for (std::uint64_t id = 1; id <= 20; ++id) admitted += send(rate, id, 0, t0, B) == 64;
  EXPECT_EQ(admitted, 6);
  EXPECT_EQ(send(rate, 21, 0, t0 + 1s, B), 64u);
  EXPECT_EQ(send(rate, 22, 0, t0 + 1s, B), refused);
  EXPECT_EQ(send(rate, 1, 1, t0 + 1s, B), 64u);  // a test already admitted goes on
  EXPECT_EQ(send(rate, 23, 0, t0 + 1s, A), 64u);  // other addresses have their own budget
}

TEST(ProbeTable, IdleTestsExpire) {
  ProbeTable table(ProbeTable::Limits{.maxIdle = 60s});
  probe(table, 1, 0, t0);
  probe(table, 2, 0, t0 + 50s);
  EXPECT_EQ(statusOf(table, Kind::summaryRequest, 1, t0 + 61s), TestStatus::unknown);
  EXPECT_EQ(summaryOf(table, 2, t0 + 61s).received, 1u);
  EXPECT_EQ(table.tests(), 1u);
}

TEST(ProbeTable, DuplicatesAreToldApartAcrossTheRing) {
  constexpr std::uint32_t w = 1024;
  ProbeTable table(ProbeTable::Limits{.window = w});
  for (std::uint32_t s = 0; s < 10; ++s) probe(table, 1, s);
  probe(table, 1, w + 3);  // reuses the slots of 0..3
  probe(table, 1, 5);      // still inside the window: a duplicate
  probe(table, 1, w + 1);  // a slot that was cleared: new, and late
  probe(table, 1, 2);      // below the window: counted, cannot be checked
  EXPECT_EQ(summaryOf(table, 1), (ProbeCounts{.received = 13, .duplicates = 1, .outOfOrder = 2, .maxSeq = w + 3}));

  // A jump past the whole window forgets everything before it.
  ProbeTable jump(ProbeTable::Limits{.window = w});
  probe(jump, 1, 4);
  probe(jump, 1, 3 * w);
  probe(jump, 1, 2 * w + 4);  // same slot as 4, which was cleared
  EXPECT_EQ(summaryOf(jump, 1), (ProbeCounts{.received = 3, .duplicates = 0, .outOfOrder = 1, .maxSeq = 3 * w}));
}

TEST(ProbeTable, AnAdmittedTestIsCountedFromItsFirstProbe) {
  ProbeTable table(ProbeTable::Limits{.maxTests = 2});
  EXPECT_EQ(statusOf(table, Kind::admissionRequest, 1), TestStatus::admitted);
  EXPECT_EQ(statusOf(table, Kind::admissionRequest, 1), TestStatus::admitted);  // asked again: the same test
  EXPECT_EQ(table.tests(), 1u);
  // Taken, nothing arrived yet: a count of 0 is the truth now.
  EXPECT_EQ(summaryOf(table, 1), ProbeCounts{});
  for (std::uint32_t seq : {0u, 1u, 2u}) {
    auto d = datagram(Kind::probe, 1, seq, 64, 0, udptest::flagOpenedByRequest);
    ASSERT_EQ(table.answer(A, d, d.size(), t0), 64u);
  }
  EXPECT_EQ(summaryOf(table, 1).received, 3u);
  // A marked probe never opens a test, even with room: counted from midway,
  // its test would show the probes before as lost.
  EXPECT_EQ(statusOf(table, Kind::probe, 2, t0, A, udptest::flagOpenedByRequest), TestStatus::unknown);
  EXPECT_EQ(statusOf(table, Kind::probe, 1, t0, B, udptest::flagOpenedByRequest), TestStatus::unknown);
  EXPECT_EQ(table.tests(), 1u);
  // Full: a request is told busy.
  probe(table, 3, 0);
  EXPECT_EQ(statusOf(table, Kind::admissionRequest, 4), TestStatus::busy);
}

TEST(ProbeTable, RefusalsAreStatusesNoLargerThanWhatAsked) {
  ProbeTable table(ProbeTable::Limits{.maxTests = 1});
  probe(table, 1, 0);
  struct Case {
    const char* what;
    Kind kind;
    std::uint8_t flags;
    TestStatus want;
  };
  const Case cases[] = {
      {"a probe of a new test", Kind::probe, 0, TestStatus::busy},
      {"an admission request", Kind::admissionRequest, 0, TestStatus::busy},
      {"a marked probe", Kind::probe, udptest::flagOpenedByRequest, TestStatus::unknown},
      {"a summary request", Kind::summaryRequest, 0, TestStatus::unknown},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {ProbeTable::minDatagram, std::size_t{200}, ProbeTable::maxDatagram}) {
      auto d = datagram(c.kind, 99, 7, size, 12345, c.flags);
      const auto sent = d;
      std::size_t n = table.answer(A, d, size, t0);
      ASSERT_EQ(n, udptest::statusSize) << c.what << ", " << size;
      ASSERT_LE(n, size) << c.what;  // a forged sender gets no more than it sent
      EXPECT_EQ(udptest::parseStatus(std::span(d).first(n)), c.want) << c.what;
      // The request's header names the test and the probe the status is for.
      EXPECT_EQ(udptest::parseHeader(d), (Header{Kind::status, 99, 7, 12345, c.flags})) << c.what;
      EXPECT_TRUE(std::equal(d.begin() + 32, d.end(), sent.begin() + 32)) << c.what;
    }
  }
  EXPECT_EQ(table.tests(), 1u);
}

TEST(ProbeTable, AdmittedTestsOutlastAFloodFromOtherAddresses) {
  // The real sizes: a flood from many addresses keeps the table full, and
  // the admitted test is counted exactly all through it.
  ProbeTable table;
  ProbeTable::Address real = addr(7);
  ASSERT_EQ(statusOf(table, Kind::admissionRequest, 42, t0, real), TestStatus::admitted);
  std::uint64_t forged = 1000;
  std::size_t busy = 0;
  std::uint32_t seq = 0;
  // The last 5 s the test is quiet, as a client is in its late-echo wait.
  for (auto now = t0; now < t0 + 65s; now += 100ms) {
    for (int i = 0; i < 200; ++i, ++forged) {
      ProbeTable::Address from{};
      from[10] = from[11] = 0xFF;
      from[12] = 10, from[13] = static_cast<std::uint8_t>(forged >> 16), from[14] = static_cast<std::uint8_t>(forged >> 8),
      from[15] = static_cast<std::uint8_t>(forged);
      auto kind = i % 2 ? Kind::probe : Kind::admissionRequest;
      auto d = datagram(kind, forged, 0);
      std::size_t n = table.answer(from, d, d.size(), now);
      if (n == udptest::statusSize && udptest::parseStatus(std::span(d).first(n)) == TestStatus::busy) ++busy;
    }
    if (now < t0 + 60s) {
      auto d = datagram(Kind::probe, 42, seq, 64, 0, udptest::flagOpenedByRequest);
      ASSERT_EQ(table.answer(real, d, d.size(), now), 64u) << "probe " << seq;
      ++seq;
    }
    ASSERT_LE(table.tests(), 1024u);
  }
  EXPECT_EQ(table.tests(), 1024u);
  EXPECT_GT(busy, 1000u);
  EXPECT_EQ(summaryOf(table, 42, t0 + 65s, real), (ProbeCounts{.received = seq, .maxSeq = seq - 1}));
}

}  // namespace
}  // namespace orvalent::server
