// The packet-loss table kept full by a flood from many addresses of the
// loopback range, while a real test runs from 127.0.0.1: the test is either
// measured exactly or told that the server is busy, never given a loss that
// the network did not cause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "orvalent/net/context.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/event.hpp"
#include "orvalent/udptest/client.hpp"
#include "orvalent/udptest/wire.hpp"
#include "server.hpp"

namespace orvalent::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using udptest::Kind;
using udptest::TestStatus;

const std::string busyText = "the server is too busy for a packet-loss test; try again later";

std::vector<std::uint8_t> datagram(Kind kind, std::uint64_t id, std::uint32_t seq) {
  std::vector<std::uint8_t> d(64, 0x5A);
  udptest::putHeader(d, {kind, id, seq, 0});
  return d;
}

// Senders of the old exchange from 512 addresses (127.1.0.0/16 and
// 127.2.0.0/16; Linux takes all of 127/8 as its own), four made-up tests
// each: twice what the server's table holds.
class Flood {
 public:
  explicit Flood(std::uint16_t port) : port_(port) {
    for (int i = 0; i < 512; ++i) {
      std::string from = "127." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256) + ".9";
      senders_.push_back(std::make_unique<UdpClient>(port, from.c_str()));
    }
  }
  ~Flood() { stop(); }

  // Sends probes until a new test from an address of its own is refused, the
  // sign that every place is taken; false if that never came.
  bool fill() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      round(0);
      UdpClient canary(port_, ("127.3.0." + std::to_string(attempt + 1)).c_str());
      canary.send(datagram(Kind::probe, 0xC0FFEE, 0));
      auto reply = canary.receive(5000);
      if (reply && udptest::parseStatus(*reply) == TestStatus::busy) return true;
    }
    return false;
  }

  // Keeps the flood's tests active, a round a second (a test keeps its place
  // for 15 s after it was last heard from), until stop.
  void keepFull() {
    keeper_ = std::thread([this] {
      for (std::uint32_t seq = 1; !stopping_; ++seq) {
        round(seq);
        for (int i = 0; i < 20 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      }
    });
  }

  void stop() {
    stopping_ = true;
    if (keeper_.joinable()) keeper_.join();
  }

 private:
  void round(std::uint32_t seq) {
    int n = 0;
    for (std::size_t s = 0; s < senders_.size(); ++s) {
      for (std::uint64_t t = 0; t < 4; ++t) {
        senders_[s]->send(datagram(Kind::probe, (s << 8) | t, seq));
        // Paced: the server's socket buffer must not drop the real test's probes.
        if (++n % 100 == 0) std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::unique_ptr<UdpClient>> senders_;
  std::atomic<bool> stopping_{false};
  std::thread keeper_;
};

class ProbeFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.listen = "127.0.0.1:0";
    c.udpPort = 0;
    c.db = dir_.file("results.db");
    c.ioThreads = 2;
    auto s = Server::start(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::future<Expected<udptest::Outcome>> startTest(std::chrono::nanoseconds duration,
                                                    std::function<void(const udptest::Progress&)> onProgress = {}) {
    return net::spawn(udptest::run(net::Context::background()->withCancel(), net::Signal::make(),
                                   "127.0.0.1:" + std::to_string(server_->udpPort()), 200, 64, duration,
                                   std::move(onProgress)));
  }

  static udptest::Outcome outcomeOf(std::future<Expected<udptest::Outcome>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the test did not end";
      std::abort();  // Run still uses what this frame holds
    }
    auto out = f.get();
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : udptest::Outcome{};
  }

  // Measured exactly, or refused as busy: the two outcomes a full table allows.
  static void exactOrBusy(const udptest::Outcome& out) {
    if (out.notMeasured.empty()) {
      EXPECT_GT(out.sent, 0);
      EXPECT_EQ(out.received, out.sent);
      EXPECT_EQ(out.serverReceived, out.sent);
      EXPECT_EQ(out.lossPct, 0);
      EXPECT_EQ(out.upLossPct, 0);
      EXPECT_EQ(out.downLossPct, 0);
    } else {
      EXPECT_EQ(out.notMeasured, busyText);
      EXPECT_EQ(out.lossPct, -1);
      EXPECT_EQ(out.upLossPct, -1);
      EXPECT_EQ(out.downLossPct, -1);
    }
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(ProbeFlood, ATestAskedForWhileTheTableIsFullIsToldBusy) {
  Flood flood(server_->udpPort());
  ASSERT_TRUE(flood.fill());
  flood.keepFull();

  auto f = startTest(1s);
  auto out = outcomeOf(f);
  EXPECT_EQ(out.notMeasured, busyText);
  EXPECT_EQ(out.sent, 0);
  exactOrBusy(out);

  // A client of the old exchange gets statuses it does not know, so it ends
  // with "no reply" where it read 100 % loss before.
  UdpClient old(server_->udpPort());
  old.send(datagram(Kind::probe, 77, 0));
  auto refused = old.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->size(), udptest::statusSize);
  EXPECT_EQ(udptest::parseStatus(*refused), TestStatus::busy);
  old.send(datagram(Kind::summaryRequest, 77, 0));
  auto noCount = old.receive();
  ASSERT_TRUE(noCount);
  EXPECT_EQ(udptest::parseStatus(*noCount), TestStatus::unknown);
}

TEST_F(ProbeFlood, AnAdmittedTestIsCountedExactlyThroughTheFlood) {
  Flood flood(server_->udpPort());
  std::promise<void> sending;
  std::atomic<bool> told{false};
  auto f = startTest(2s, [&](const udptest::Progress&) {
    if (!told.exchange(true)) sending.set_value();
  });
  ASSERT_EQ(sending.get_future().wait_for(10s), std::future_status::ready);
  // Every other place taken while the test runs, and kept so.
  ASSERT_TRUE(flood.fill());
  flood.keepFull();
  auto out = outcomeOf(f);
  EXPECT_TRUE(out.notMeasured.empty()) << out.notMeasured;
  EXPECT_GE(out.sent, 300);
  exactOrBusy(out);
}

TEST_F(ProbeFlood, ATestStartedWithTheFloodIsExactOrBusy) {
  Flood flood(server_->udpPort());
  auto f = startTest(1s);
  ASSERT_TRUE(flood.fill());
  flood.keepFull();
  exactOrBusy(outcomeOf(f));
}

}  // namespace
}  // namespace orvalent::server
