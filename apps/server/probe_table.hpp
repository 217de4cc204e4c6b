#pragma once
// The server's side of the packet-loss test: answers datagrams and keeps, per
// sender address and test id, what arrived. A test belongs to the address its
// probes come from, so another address can neither count into it nor end it.
// State is bounded in number of tests, per address and in all, and in idle
// age; new tests per address are rate-limited, and a test that is still
// active is never pushed out by a newcomer. A test the server will not count
// is told so in a status no longer than what asked: a client must never read
// a refusal as loss.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "limits.hpp"

namespace orvalent::server {

struct ProbeCounts {
  std::uint32_t received = 0;    // distinct probes
  std::uint32_t duplicates = 0;  // probes of a sequence number already seen
  std::uint32_t outOfOrder = 0;  // probes below the highest sequence number seen
  std::uint32_t maxSeq = 0;      // highest sequence number seen

  friend bool operator==(const ProbeCounts&, const ProbeCounts&) = default;
};

class ProbeTable {
 public:
  using Clock = std::chrono::steady_clock;

  using Address = AddressKey;

  struct Limits {
    std::size_t maxTests = 1024;
    Clock::duration maxIdle = std::chrono::minutes(2);
    // A test heard from within this time keeps its place when the table is
    // full; a client goes quiet for at most about 5 s (late echoes, summary).
    Clock::duration keep = std::chrono::seconds(15);
    // Tests one address may hold at once (people behind one NAT share it).
    std::size_t maxTestsPerSender = 32;
    // New tests per address: a burst, then one per refill period.
    std::uint32_t newTestBurst = 20;
    Clock::duration newTestRefill = std::chrono::seconds(1);
    // Sequence numbers this far below the highest are still told apart from
    // duplicates (a ring of bits per test, 16 KiB at the default).
    std::uint32_t window = 1u << 17;
  };

  ProbeTable() : ProbeTable(Limits{}) {}
  explicit ProbeTable(Limits limits);

  // Turns a datagram of n bytes (buf may be larger) from the address into its
  // answer in place and gives the answer's length, never more than n; 0 for
  // no answer.
  std::size_t answer(const Address& from, std::span<std::uint8_t> buf, std::size_t n, Clock::time_point now);

  enum class Heard { counted, busy, unknown };
  // busy: a new test over the table's or the address's limits; unknown: a
  // test not counted that this probe may not open (mayOpen false).
  Heard recordProbe(const Address& from, std::uint64_t testId, std::uint32_t seq, Clock::time_point now,
                    bool mayOpen = true);
  // Opens the test unless it is open already; false when it cannot be.
  bool admitTest(const Address& from, std::uint64_t testId, Clock::time_point now);
  // Empty for a test not counted.
  std::optional<ProbeCounts> counts(const Address& from, std::uint64_t testId, Clock::time_point now);
  std::size_t tests() const { return index_.size(); }
  std::size_t senders() const { return senders_.size(); }

  // Probe and summary-request sizes the test uses; anything else is malformed.
  static constexpr std::size_t minDatagram = 44;
  static constexpr std::size_t maxDatagram = 1400;

 private:
  struct Key {
    Address from{};
    std::uint64_t id = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Sender {
    std::size_t tests = 0;
    double tokens = 0;
    Clock::time_point refilled;
  };

  struct Test {
    Key key;
    Clock::time_point lastSeen;
    ProbeCounts counts;
    bool any = false;
    std::vector<std::uint64_t> seen;  // ring of bits, sequence number modulo window
  };

  bool markSeen(Test& t, std::uint32_t seq);
  void clearRange(Test& t, std::uint64_t from, std::uint64_t to);  // bits for seqs in [from, to)
  void expire(Clock::time_point now);
  Test* admit(const Key& key, Clock::time_point now);
  Test* find(const Key& key, Clock::time_point now);  // marks the test heard from
  void drop(std::list<Test>::iterator it);  // forgets a test and its sender's share

  Limits limits_;
  std::list<Test> lru_;  // most recently active first
  std::unordered_map<Key, std::list<Test>::iterator, KeyHash> index_;
  std::unordered_map<Address, Sender, AddressKeyHash> senders_;
};

}  // namespace orvalent::server
