// libFuzzer target: the server's packet-loss datagram handler, with datagrams
// from a few senders against small table limits, and the counts each sender
// reads checked against a model of what that sender alone sent.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "orvalent/udptest/wire.hpp"
#include "probe_table.hpp"
#include "udp_receive_fuzz.hpp"

namespace {

using orvalent::server::ProbeCounts;
using orvalent::server::ProbeTable;
using namespace std::chrono_literals;
namespace wire = orvalent::udptest;

using orvalent::udptest::fuzz::Input;

// What the table should count for one test, probe by probe.
struct Tally {
  ProbeCounts c;
  bool any = false;
  // Grows for the whole tally and is never pruned. A number that arrives already a window or more
  // behind the maximum is not entered.
  std::set<std::uint32_t> seen;

  // Each call adds one to either received or duplicates, so those two sum to the number of probes.
  // With window 64 and maxSeq 100, seq 37 is 63 behind and is looked up in seen, while seq 36 is
  // 64 behind and counts as received and out of order however often it comes.
  void add(std::uint32_t seq, std::uint32_t window) {
    // Without any, a first probe with seq 0 could never set the maximum, as 0 is greater than no
    // unsigned value.
    if (!any || seq > c.maxSeq) {
      any = true;
      c.maxSeq = seq;
      seen.insert(seq);
      ++c.received;
    } else if (c.maxSeq - seq >= window) {
      ++c.received;
      ++c.outOfOrder;
    } else if (!seen.insert(seq).second) {
      ++c.duplicates;
    } else {
      ++c.received;
      if (seq < c.maxSeq) ++c.outOfOrder;
    }
  }
};

// One (sender, test id): the probes echoed since the last summary and the
// tally over the test as the last summary found it plus those probes. The
// table may forget a test at any time (idle, full), so a summary covers
// either all of that or a restart somewhere among the probes since.
struct Model {
  std::size_t covered = 0;  // probes the last summary counted
  std::vector<std::uint32_t> pending;
  Tally tally;

  // Returns the broken rule, or null after moving the model on to this summary. With covered 10
  // and 4 pending, a total of 14 must match the running tally, a total of 3 is replayed as a
  // restart, and 8 fits neither and fails.
  const char* summary(const ProbeCounts& got, std::uint32_t window) {
    // Summed in 64 bits so that two large 32-bit counts cannot wrap into a plausible total.
    const std::uint64_t n = std::uint64_t{got.received} + got.duplicates;
    if (n == covered + pending.size()) {
      if (got != tally.c) return "a summary counts the sender's own probes";
    } else if (n <= pending.size()) {
      Tally fresh;
      // A restarted test can only have counted the newest probes, so the last n pending ones are
      // replayed in order.
      for (auto it = pending.end() - static_cast<std::ptrdiff_t>(n); it != pending.end(); ++it) fresh.add(*it, window);
      if (got != fresh.c) return "a summary after a restart counts the probes since";
      tally = std::move(fresh);
    } else {
      return "a summary counts no probe it did not echo to this sender";
    }
    covered = static_cast<std::size_t>(n);
    pending.clear();
    return nullptr;
  }
};

// Takes three bytes even when the defaults are returned, so the bytes after them keep their
// meaning. For example, a = 53 gives maxTests 6 and a refill of 400ms.
ProbeTable::Limits limitsFrom(Input& in) {
  ProbeTable::Limits l;
  const std::uint8_t a = in.byte(), b = in.byte(), c = in.byte();
  if (a == 0) return l;  // the server's own
  l.maxTests = 1 + a % 16;
  l.newTestRefill = 100ms * (1 + a / 16);
  l.maxTestsPerSender = 1 + b % 8;
  l.newTestBurst = 1 + (b >> 3) % 8;
  l.window = 64u << (c % 4);
  l.maxIdle = 1s * (1 + (c >> 2) % 8);
  l.keep = 300ms * (c >> 5);
  return l;
}

// Equal bytes give equal addresses, so two of the sender slots may be one sender. The models are
// therefore keyed by address, not by slot.
ProbeTable::Address addressFrom(std::uint8_t b) {
  ProbeTable::Address a{};
  if (b & 0x80) {  // 2001:db8::b
    a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = b & 0x7f;
  } else {  // ::ffff:192.0.2.b
    a[10] = a[11] = 0xff, a[12] = 192, a[13] = 0, a[14] = 2, a[15] = b;
  }
  return a;
}

const char* run(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto limits = limitsFrom(in);
  // The model's window is rounded down to a multiple of 64, with 64 as the least: 100 becomes 64.
  const std::uint32_t window = std::max<std::uint32_t>(64, limits.window / 64 * 64);
  const std::size_t maxTests = std::max<std::size_t>(limits.maxTests, 1);
  std::array<ProbeTable::Address, 8> senders;
  for (auto& s : senders) s = addressFrom(in.byte());

  ProbeTable table(limits);
  std::map<std::pair<ProbeTable::Address, std::uint64_t>, Model> models;
  // Time is simulated and moves forward 0 to 5100ms per step, so an input replays the same way on
  // each run.
  auto now = ProbeTable::Clock::time_point{} + 24h;
  std::vector<std::uint8_t> buf, before;
  static constexpr std::array<std::size_t, 8> edges{0, 27, 28, 43, 1399, 1400, 1401, 2048};

  for (int op = 0; !in.empty() && op < 4096; ++op) {
    const std::uint8_t mode = in.byte();
    now += 20ms * in.byte();
    const auto& from = senders[(mode >> 1) & 7];
    const bool framed = mode & 1;

    std::size_t n;
    if (framed) {
      const std::uint8_t s = in.byte();
      // Values from 200 up pick an edge size: 205 % 8 is 5, which gives 1400.
      n = s < 200 ? ProbeTable::minDatagram + s : edges[s % edges.size()];
    } else {
      n = in.bytes(2) % 2049;
    }
    // Now and then the datagram does not fit the buffer it is said to be in.
    const std::size_t cap = (mode & 0x80) && n > 0 && (mode & 0x40) ? n - 1 : 2048;
    // Holds n bytes even when cap is n - 1, so the checks below can read the whole datagram.
    buf.assign(std::max(cap, n), 0xA5);
    if (framed && n >= wire::headerSize) {
      const std::uint8_t k = in.byte();
      wire::Header h;
      h.kind = static_cast<wire::Kind>(k % 7);
      // Mostly just four ids, so that probes and requests often meet in the same test, also across
      // senders.
      h.testId = (k & 0x08) ? in.bytes(8) : in.byte() % 4;
      h.seq = (k & 0x10) ? static_cast<std::uint32_t>(in.bytes(4)) : in.byte();
      h.sendTime = static_cast<std::int64_t>(in.bytes(2));
      wire::putHeader(buf, h);
      if (k & 0x20) buf[6] = in.byte();  // bytes the header leaves unused
      if (k & 0x40) buf[4] = in.byte();  // the version
      for (std::size_t i = wire::headerSize; i < n; ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + op);
    } else {
      for (std::size_t i = 0; i < n; ++i) buf[i] = in.byte();
    }
    // The answer is written over the request in buf, so the comparisons below need this copy.
    before = buf;

    // Parsed before the call, which may change the kind byte.
    const auto h = n >= wire::headerSize ? wire::parseHeader(std::span<const std::uint8_t>(buf.data(), n)) : std::nullopt;
    const bool wellFormed = h && n >= ProbeTable::minDatagram && n <= ProbeTable::maxDatagram && n <= cap;
    const bool probe = wellFormed && h->kind == wire::Kind::probe;
    const bool request = wellFormed && h->kind == wire::Kind::summaryRequest;
    const bool admission = wellFormed && h->kind == wire::Kind::admissionRequest;

    const std::size_t len = table.answer(from, std::span<std::uint8_t>(buf.data(), cap), n, now);

    if (len > n) return "an answer is never longer than its request";
    if (!std::equal(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), before.begin() + static_cast<std::ptrdiff_t>(n)))
      return "nothing past the datagram is written";
    if (!probe && !request && !admission && len != 0) return "only probes and requests are answered";
    if ((probe || request || admission) && len == 0) return "a probe or a request is always answered";
    std::optional<wire::TestStatus> status;
    // A status is recognised by length alone, which relies on echoes and summaries having other
    // lengths.
    if (len == wire::statusSize) {
      status = wire::parseStatus(std::span<const std::uint8_t>(buf.data(), len));
      if (!status) return "a short answer is a status";
      // Taking over the answer's kind byte leaves the comparison to cover the other bytes.
      before[5] = buf[5];
      wire::putU32(before.data() + wire::headerSize, static_cast<std::uint32_t>(*status));
      if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len), before.begin()))
        return "a status keeps the request's header";
    }
    if (admission && !status) return "an admission request gets a status";
    if (admission && *status == wire::TestStatus::unknown) return "an admission request is admitted or busy";
    if (probe && status) {
      const bool marked = h->flags & wire::flagOpenedByRequest;
      if (*status != (marked ? wire::TestStatus::unknown : wire::TestStatus::busy))
        return "a marked probe is refused as unknown, another as busy";
    }
    if (request && status) {
      if (*status != wire::TestStatus::unknown) return "a summary request is refused only for a test not counted";
      // Dropping the pending probes too means a later summary can cover only probes echoed after
      // this refusal.
      models.erase({from, h->testId});  // forgotten: counting starts again
    }
    // Only echoed probes enter the model; refused ones must not show up in a summary.
    if (probe && !status) {
      if (len != n) return "an echo is as long as its probe";
      if (buf[5] != static_cast<std::uint8_t>(wire::Kind::echo)) return "an echo is of kind echo";
      before[5] = buf[5];
      if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), before.begin()))
        return "an echo keeps the probe but its kind";
      auto& m = models[{from, h->testId}];
      m.pending.push_back(h->seq);
      m.tally.add(h->seq, window);
    }
    if (request && !status) {
      if (len != wire::summarySize) return "a summary request gets a summary or a status";
      if (buf[5] != static_cast<std::uint8_t>(wire::Kind::summary)) return "a summary is of kind summary";
      before[5] = buf[5];
      if (!std::equal(buf.begin(), buf.begin() + wire::headerSize, before.begin()))
        return "a summary keeps the request's header but its kind";
      const ProbeCounts got{wire::getU32(buf.data() + 28), wire::getU32(buf.data() + 32), wire::getU32(buf.data() + 36),
                            wire::getU32(buf.data() + 40)};
      // If this sender had no echo for the id, a new empty model is made here and only a total of
      // zero passes, so another sender's probes under the same id would be noticed.
      if (const char* broken = models[{from, h->testId}].summary(got, window)) return broken;
    }
    if (table.tests() > maxTests) return "the table holds at most maxTests tests";
    // With at most eight addresses in a run, this limit is below that number only when maxTests is
    // 1.
    if (table.senders() > 4 * maxTests) return "the senders' table stays bounded";
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = run(data, size)) {
    std::fprintf(stderr, "invariant broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
