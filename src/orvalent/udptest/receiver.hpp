#pragma once
// The books of one packet-loss test: which echoes came back, their round-trip
// times, and the figures made from them.
//
// Kept free of the engine and of the error types so that the fuzz target can be
// built from this file and wire.cpp alone.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalent/results/result.hpp"
#include "orvalent/udptest/progress.hpp"
#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest {

// Sequence numbers below this are tracked in the receiver's bitset (512 KiB).
inline constexpr std::uint32_t trackedSeqs = 1u << 22;
// Round-trip times kept for the median (16 MB).
inline constexpr std::size_t maxRtTs = 2'000'000;

// Bit (i mod 64) of word i/64 stands for sequence number i.
struct Bitset {
  std::vector<std::uint64_t> words;

  // Marks i, growing as needed; gives whether it was marked already.
  bool set(std::uint32_t i);
};

// Shared by run and its receive task; every field only under mu.
struct Receiver {
  mutable std::mutex mu;
  Bitset seen;  // covers sequence numbers below trackedSeqs only
  std::int64_t received = 0;
  std::int64_t dups = 0;
  std::int64_t ooo = 0;
  std::uint32_t maxSeq = 0;
  bool any = false;  // maxSeq is valid
  std::vector<double> rtts;  // ms, distinct echoes in arrival order, the first maxRtts
  double lastRtt = 0;
  double jitterSum = 0;
  std::int64_t jitterN = 0;
  double minRtt = 0;
  double maxRtt = 0;
  bool refused = false;  // a receive on the socket failed
  // The server's word on the test: admitted, or why it does not count it. A
  // refusal is kept; a later admitted does not undo it.
  std::optional<TestStatus> status;

  // Takes mu.
  void record(std::uint32_t seq, std::int64_t rttNs);
  // Takes mu.
  Progress progress(std::chrono::nanoseconds elapsed, std::int64_t sent, std::int64_t rate) const;
  // Caller holds mu.
  std::int64_t receivedBelow(std::int64_t n) const;
};

// What run gives on success: the record's figures (figures() sets each of
// them, the split to -1 without a summary) and what the client says of them.
struct Outcome : results::UDP {
  std::int64_t serverReceived = -1;  // -1 without a summary
  // Why the loss was not measured (the server would not count the test);
  // empty when it was. The loss figures are then -1.
  std::string notMeasured;
  bool splitUntrusted = false;  // the summary's count was impossible; the split is -1

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// 100 * part / whole, clamped to 0..100, two decimals.
double pct(std::int64_t part, std::int64_t whole);

// The final figures. Caller holds r.mu.
Outcome figures(const Receiver& r, std::int64_t sent, const std::optional<Summary>& summary, std::int64_t rate,
                std::int64_t size, std::chrono::nanoseconds sending);

// The kernel's send stamps of recent probes, on the stamps' own clock, for
// round trips without the program's own delays. A probe without one is timed
// from the send time in its header.
class SendStamps {
 public:
  // Covers the last `window` sends (a power of two).
  explicit SendStamps(std::size_t window = std::size_t{1} << 16);
  // Probe seq is being handed over, as the next datagram by the kernel's
  // count. Called before the send, since the send's stamp may be read before
  // the send is seen to complete.
  void handedOver(std::uint32_t seq);
  // The datagram just announced was not taken: the kernel gave it no number.
  void notHandedOver();
  // The next datagram handed over is no probe.
  void handedOverOther();
  // Datagram number `number` (the kernel's count) entered the network at ns.
  void stamped(std::uint32_t number, std::int64_t ns);
  // Probe seq's send stamp, given the time its header carries and the test's
  // clock minus the stamps'. A stamp further from that time than a send can
  // take is a stamp of another datagram: none.
  std::optional<std::int64_t> sendStamp(std::uint32_t seq, std::int64_t headerNs, std::int64_t offset) const;

 private:
  struct Slot {
    std::uint32_t key = 0;  // the sequence number, or the kernel's number
    bool used = false;
    std::uint32_t number = 0;  // a probe's kernel number
    std::int64_t ns = 0;       // a datagram's stamp
  };
  std::size_t mask_;
  std::uint32_t next_ = 0;
  std::optional<std::uint32_t> last_;  // the probe announced last, if it was one
  std::vector<Slot> probes_;  // by sequence number: its kernel number
  std::vector<Slot> stamps_;  // by kernel number: its stamp
};

// What the kernel stamped around one received datagram.
struct Stamps {
  const SendStamps& sends;
  std::optional<std::int64_t> arrival;  // on the stamps' clock
  std::int64_t offset = 0;  // the test's clock minus the stamps'
};

enum class Accepted { ignored, echo, summary, status };

// The receive task's handling of one datagram that arrived recvNs after the
// test start: echoes of this test go to the receiver, its first summary into
// the empty slot, the server's status of it into the receiver's status. An
// echo whose send and arrival were both stamped is timed from the two stamps
// alone. Gives summary only when the slot was filled by this call, status only
// when the status changed.
Accepted accept(Receiver& r, std::optional<Summary>& slot, std::uint64_t testId,
                std::span<const std::uint8_t> datagram, std::int64_t recvNs, const Stamps* stamps = nullptr);

}  // namespace orvalent::udptest
