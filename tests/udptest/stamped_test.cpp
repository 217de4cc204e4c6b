#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "orvalent/udptest/stamped.hpp"
#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t us = 1'000;
constexpr std::uint64_t id = 77;

// A kernel played from a script, its times given on the test's clock. The
// stamps' clock is the wall clock, far ahead of the test's. A read may first
// let time pass, as a reader held up by the scheduler sees it.
class ScriptedSource final : public StampSource {
 public:
  static constexpr std::int64_t wall = 1'700'000'000'000'000'000;

  struct Read {
    std::int64_t heldUp = 0;
    std::vector<std::uint8_t> datagram;
    std::optional<std::int64_t> arrival;
  };
  std::int64_t now = 0;
  std::vector<std::pair<std::uint32_t, std::int64_t>> stamps;  // kernel number, send stamp
  std::deque<Read> reads;

  void takeSent(const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got) override {
    for (auto [n, ns] : std::exchange(stamps, {})) got(n, std::chrono::nanoseconds(ns + wall));
  }
  net::KernelTimes::Datagram receive(std::span<std::uint8_t> buf) override {
    if (reads.empty()) return {};
    Read r = std::move(reads.front());
    reads.pop_front();
    now += r.heldUp;
    std::copy(r.datagram.begin(), r.datagram.end(), buf.begin());
    net::KernelTimes::Datagram d;
    d.size = static_cast<std::ptrdiff_t>(r.datagram.size());
    if (r.arrival) d.stamp = std::chrono::nanoseconds(*r.arrival + wall);
    return d;
  }
  std::chrono::nanoseconds stampNow() override { return std::chrono::nanoseconds(now + wall); }
  std::int64_t testNow() override { return now; }
};

std::vector<std::uint8_t> echo(std::uint32_t seq, std::int64_t header) {
  std::vector<std::uint8_t> d(200);
  putHeader(d, Header{Kind::echo, id, seq, header});
  return d;
}

std::vector<double> readAll(ScriptedSource& src, SendStamps& sends) {
  Receiver rx;
  std::optional<Summary> slot;
  std::vector<std::uint8_t> buf(2048);
  readStamped(src, rx, slot, id, sends, buf);
  std::lock_guard lock(rx.mu);
  return rx.rtts;
}

TEST(Stamped, AnEchoThatArrivesWhileTheReaderIsHeldUpKeepsItsArrival) {
  // Probes 0 and 1 leave 20 ms apart and come back 20.2 ms later. The batch
  // begins at 1000 ms, before echo 1 is in; the reader is then held up 3 ms
  // after the first read, and echo 1 arrives meanwhile.
  struct Case {
    const char* name;
    bool sendStamped;
    bool arrivalStamped;
    double want;  // ms, echo 1
  };
  for (const auto& c : {
           Case{"both ends stamped", true, true, 20.2},
           Case{"send unstamped: from its header", false, true, 20.3},
           Case{"arrival unstamped: when it was read", true, false, 22.0},
       }) {
    SendStamps sends(8);
    sends.handedOver(0);
    sends.handedOver(1);
    ScriptedSource src;
    src.now = 1000 * ms;
    src.stamps = {{0, 960 * ms}};
    if (c.sendStamped) src.stamps.push_back({1, 981 * ms});
    src.reads.push_back({0, echo(0, 960 * ms - 100 * us), 980 * ms + 200 * us});
    std::optional<std::int64_t> arrival;
    if (c.arrivalStamped) arrival = 1001 * ms + 200 * us;
    src.reads.push_back({3 * ms, echo(1, 981 * ms - 100 * us), arrival});
    auto rtts = readAll(src, sends);
    ASSERT_EQ(rtts.size(), 2u) << c.name;
    EXPECT_DOUBLE_EQ(rtts[0], 20.2) << c.name;
    EXPECT_DOUBLE_EQ(rtts[1], c.want) << c.name;
  }
}

TEST(Stamped, SendStampsGoToTheirOwnProbesInWhateverOrderTheyCome) {
  // A burst held up in the middle: probe 2 at 1010 ms, another datagram (the
  // kernel's number 3) at 1010.5 ms, probes 3 and 4 at 1010.8 and 1010.9 ms,
  // all within a send's reach of each other's header times. Their stamps come
  // out of order; every echo is back 20.1 ms after its probe left.
  SendStamps sends(8);
  sends.handedOver(0);
  sends.handedOver(1);
  sends.handedOver(2);
  sends.handedOverOther();
  sends.handedOver(3);
  sends.handedOver(4);
  ScriptedSource src;
  src.now = 1040 * ms;
  src.stamps = {{5, 1010 * ms + 900 * us}, {3, 1010 * ms + 500 * us}, {2, 1010 * ms}, {4, 1010 * ms + 800 * us}};
  const std::int64_t header[] = {0, 0, 1010 * ms - 20 * us, 1010 * ms + 780 * us, 1010 * ms + 880 * us};
  const std::int64_t left[] = {0, 0, 1010 * ms, 1010 * ms + 800 * us, 1010 * ms + 900 * us};
  for (std::uint32_t seq : {4u, 2u, 3u}) {
    src.reads.push_back({0, echo(seq, header[seq]), left[seq] + 20 * ms + 100 * us});
  }
  auto rtts = readAll(src, sends);
  ASSERT_EQ(rtts.size(), 3u);
  for (double rtt : rtts) EXPECT_DOUBLE_EQ(rtt, 20.1);
}

}  // namespace
}  // namespace orvalent::udptest
