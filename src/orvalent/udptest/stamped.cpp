#include "orvalent/udptest/stamped.hpp"

#include <algorithm>
#include <mutex>

namespace orvalent::udptest {

namespace {

// The test's clock minus the stamps' (both run at one rate), read between two
// close readings of the test's clock, for the thread may be descheduled
// between any two reads.
std::int64_t stampOffset(StampSource& src) {
  constexpr std::int64_t close = 20'000;
  std::int64_t best = 0;
  std::int64_t bestGap = INT64_MAX;
  for (int i = 0; i < 5; ++i) {
    std::int64_t before = src.testNow();
    std::int64_t stamp = src.stampNow().count();
    std::int64_t after = src.testNow();
    if (after - before < bestGap) {
      bestGap = after - before;
      best = before + (after - before) / 2 - stamp;
    }
    if (bestGap <= close) break;
  }
  return best;
}

}  // namespace

Batch readStamped(StampSource& src, Receiver& rx, std::optional<Summary>& slot, std::uint64_t testId,
                  SendStamps& sends, std::span<std::uint8_t> buf) {
  const std::int64_t offset = stampOffset(src);
  src.takeSent([&](std::uint32_t n, std::chrono::nanoseconds stamp) { sends.stamped(n, stamp.count()); });
  Batch b;
  for (int i = 0; i < 64; ++i) {
    auto d = src.receive(buf);
    // Read after the datagram: it arrived before this, whenever the batch began.
    const std::int64_t readAt = src.testNow();
    if (d.failed) {
      std::lock_guard lock(rx.mu);
      rx.refused = true;
      continue;
    }
    if (d.size < 0) break;
    // Unstamped (the system's stamping may start late): when it was read.
    std::int64_t recvAt = d.stamp ? std::min(d.stamp->count() + offset, readAt) : readAt;
    std::optional<std::int64_t> arrival;
    if (d.stamp) arrival = d.stamp->count();
    Stamps stamps{sends, arrival, offset};
    auto datagram = buf.first(static_cast<std::size_t>(d.size));
    auto a = accept(rx, slot, testId, datagram, recvAt, &stamps);
    if (a == Accepted::summary || a == Accepted::status) b.reply = true;
    b.full = i == 63;
  }
  return b;
}

}  // namespace orvalent::udptest
