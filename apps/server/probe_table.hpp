#pragma once
// The server's side of the packet-loss test: answers datagrams and keeps, per
// test id, what arrived. State is bounded in number of tests and in idle age,
// so a flood of made-up test ids cannot grow memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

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

  struct Limits {
    std::size_t maxTests = 1024;
    Clock::duration maxIdle = std::chrono::minutes(2);
    // Sequence numbers this far below the highest are still told apart from
    // duplicates (a ring of bits per test, 16 KiB at the default).
    std::uint32_t window = 1u << 17;
  };

  ProbeTable() : ProbeTable(Limits{}) {}
  explicit ProbeTable(Limits limits);

  // Turns a received datagram of n bytes (buf may be larger) into its answer in
  // place and gives the answer's length, 0 for no answer.
  std::size_t answer(std::span<std::uint8_t> buf, std::size_t n, Clock::time_point now);

  void recordProbe(std::uint64_t testID, std::uint32_t seq, Clock::time_point now);
  ProbeCounts counts(std::uint64_t testID, Clock::time_point now);
  std::size_t tests() const { return index_.size(); }

  // Probe and summary-request sizes the test uses; anything else is malformed.
  static constexpr std::size_t minDatagram = 44;
  static constexpr std::size_t maxDatagram = 1400;

 private:
  struct Test {
    std::uint64_t id = 0;
    Clock::time_point lastSeen;
    ProbeCounts counts;
    bool any = false;
    std::vector<std::uint64_t> seen;  // ring of bits, sequence number modulo window
  };

  bool markSeen(Test& t, std::uint32_t seq);
  void clearRange(Test& t, std::uint64_t from, std::uint64_t to);  // bits for seqs in [from, to)
  void expire(Clock::time_point now);

  Limits limits_;
  std::list<Test> lru_;  // most recently active first
  std::unordered_map<std::uint64_t, std::list<Test>::iterator> index_;
};

}  // namespace orvalent::server
