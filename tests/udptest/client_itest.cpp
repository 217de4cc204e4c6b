/*
 * Runs the UDP packet-loss client against a loopback peer that misbehaves in a chosen way, and
 * compares the client's figures with what the peer saw. A test sets a PeerPolicy, fills Args with
 * what differs from the defaults, and calls run(), which starts the client and waits for it; tests
 * that step in midway call start() and finish() themselves. Final counts are read from the peer
 * after drain(), since datagrams may still wait in its queue.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "orvalent/net/kernel_times.hpp"
#include "orvalent/udptest/client.hpp"
#include "udptest/peer.hpp"

namespace orvalent::udptest {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::PeerPolicy;

// Copies share one context and one finish signal, so a test can keep either and use it after
// start() has taken its copy.
struct Args {
  std::string target;
  std::int64_t rate = 100;
  std::int64_t size = 200;
  std::chrono::nanoseconds duration = 300ms;
  net::Ctx ctx = net::Context::background()->withCancel();
  net::SignalPtr finish = net::Signal::make();
  std::function<void(const Progress&)> onProgress;
};

std::future<Expected<Outcome>> start(Args a) {
  return net::spawn(run(a.ctx, a.finish, a.target, a.rate, a.size, a.duration, a.onProgress));
}

Expected<Outcome> finish(std::future<Expected<Outcome>> f) {
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    std::abort();  // the test cannot end while Run still uses its arguments
  }
  return f.get();
}

Expected<Outcome> run(Args a) { return finish(start(std::move(a))); }

TEST(UDPTest, LossSplitByDirection) {
  // The peer drops by count, starting at 1: of 100 probes it drops numbers 7, 14 … 98, which is
  // 14, the same as 100 / 7 in whole numbers.
  constexpr int k = 7;
  struct Case {
    const char* name;
    PeerPolicy policy;
    bool lostUp;
  };
  // A probe dropped before the peer counts it is lost on the way up; one counted but not echoed is
  // lost on the way down. Only the server's count tells them apart: of 100 sent, both cases give
  // 86 received, but the server reports 86 or 100.
  for (const auto& c : {Case{"up", PeerPolicy{.dropProbeEvery = k}, true},
                        Case{"down", PeerPolicy{.dropEchoEvery = k}, false}}) {
    Peer peer(c.policy);
    auto out = run({.target = peer.target(), .rate = 100, .duration = 1s});
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    ASSERT_TRUE(peer.drain());
    const std::int64_t sent = out->sent;
    const std::int64_t dropped = sent / k;
    EXPECT_GE(sent, 90) << c.name;
    EXPECT_LE(sent, 110) << c.name;
    EXPECT_EQ(peer.probes(), sent) << c.name;
    EXPECT_EQ(out->received, sent - dropped) << c.name;
    EXPECT_EQ(out->serverReceived, c.lostUp ? sent - dropped : sent) << c.name;
    EXPECT_DOUBLE_EQ(out->lossPct, pct(dropped, sent)) << c.name;
    EXPECT_DOUBLE_EQ(out->upLossPct, c.lostUp ? pct(dropped, sent) : 0) << c.name;
    EXPECT_DOUBLE_EQ(out->downLossPct, c.lostUp ? 0 : pct(dropped, sent)) << c.name;
    EXPECT_GT(out->upLossPct + out->downLossPct, 0) << c.name;
    EXPECT_EQ(out->duplicates, 0) << c.name;
    EXPECT_EQ(out->outOfOrder, 0) << c.name;
    EXPECT_EQ(out->rate, 100);
    EXPECT_EQ(out->size, 200);
    EXPECT_GE(out->seconds, 1.0);
    EXPECT_LT(out->seconds, 2.0);
    EXPECT_GT(out->rttMax, 0);
    EXPECT_LE(out->rttMin, out->rttMedian);
    EXPECT_LE(out->rttMedian, out->rttMax);
  }
}

TEST(UDPTest, DuplicatesAndReordering) {
  // About 30 probes go out in 300 ms. For 30, the client gets 60 echoes: 30 received, 30
  // duplicates and 15 out of order.
  Peer peer({.duplicate = true, .swapPairs = true});
  auto out = run({.target = peer.target(), .rate = 100});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->received, out->sent);
  EXPECT_EQ(out->serverReceived, out->sent);
  EXPECT_EQ(out->duplicates, out->sent);
  // Echoes come as 1 1 0 0 3 3 2 2 …: each even one is late once.
  EXPECT_EQ(out->outOfOrder, out->sent / 2);
  EXPECT_EQ(out->lossPct, 0);
  EXPECT_EQ(out->upLossPct, 0);
  EXPECT_EQ(out->downLossPct, 0);
}

TEST(UDPTest, ForeignAndDamagedDatagramsChangeNothing) {
  // Before each true echo come copies with another test id, another version, a wrong first byte or
  // a cut-off end. If one were taken, the true echo after it would count as a duplicate. The two
  // bad summaries carry a count of 0, which would show in serverReceived.
  Peer peer({.noise = true});
  auto out = run({.target = peer.target(), .rate = 100});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->received, out->sent);
  EXPECT_EQ(out->serverReceived, out->sent);  // no foreign or short summary was taken
  EXPECT_EQ(out->duplicates, 0);
  EXPECT_EQ(out->outOfOrder, 0);
  EXPECT_EQ(out->lossPct, 0);
}

TEST(UDPTest, EarlySummaryIsKeptAndUsed) {
  // The peer sends this count before its first echo and answers no later request, so the client
  // can only get 7 by keeping a summary that came while it was still sending.
  Peer peer({.earlySummary = 7});
  auto out = run({.target = peer.target(), .rate = 100});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->serverReceived, 7);
  EXPECT_EQ(out->received, out->sent);
  // Seven counted, far more echoed: the count is impossible and gives no split.
  EXPECT_TRUE(out->splitUntrusted);
  EXPECT_EQ(out->upLossPct, -1);
  EXPECT_EQ(out->downLossPct, -1);
  // The summary was already there: one request, no retries.
  ASSERT_TRUE(peer.drain());
  EXPECT_EQ(peer.summaryRequests(), 1);
}

TEST(UDPTest, SilentPeerIsNoReply) {
  Peer peer({.silent = true});
  auto out = run({.target = peer.target(), .rate = 50, .size = 300, .duration = 100ms});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "UDP test to " + peer.target() + " failed: no reply (is UDP port open and forwarded?)");
  EXPECT_TRUE(out.error().is(Error::Kind::unreachable));
  ASSERT_TRUE(peer.drain());
  EXPECT_EQ(peer.summaryRequests(), 5);
  // Admission requests are not in sizes(), so their length is not checked here.
  for (auto size : peer.sizes()) EXPECT_EQ(size, 300u);  // probes and requests alike
}

TEST(UDPTest, ClosedPortIsPortUnreachable) {
  std::string target;
  {
    // Its destructor frees the port, so nobody listens there when the probes come. The system
    // reports that back, and so the error is refused, where a silent peer gives unreachable.
    Peer gone;
    target = gone.target();
  }
  auto out = run({.target = target, .rate = 50, .duration = 100ms});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "UDP test to " + target + " failed: port unreachable (is UDP port open and forwarded?)");
  EXPECT_TRUE(out.error().is(Error::Kind::refused));
}

TEST(UDPTest, RateOutOfRange) {
  for (std::int64_t rate : {0, 100001, -5}) {
    auto out = run({.target = "127.0.0.1:9", .rate = rate});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "rate " + std::to_string(rate) + " out of range");
  }
}

TEST(UDPTest, BadTargetFails) {
  auto out = run({.target = "127.0.0.1"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "address 127.0.0.1: missing port in address");
}

TEST(UDPTest, SizeIsClampedAndTopRateAccepted) {
  struct Case {
    std::int64_t rate, size, want;
  };
  // A size outside the limits is moved to the nearest one and not refused: 20 becomes 44 and 9000
  // becomes 1400.
  for (auto c : {Case{100000, 20, 44}, Case{50, 9000, 1400}}) {
    Peer peer;
    auto out = run({.target = peer.target(), .rate = c.rate, .size = c.size, .duration = 50ms});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->size, c.want);
    EXPECT_EQ(out->rate, c.rate);
    ASSERT_TRUE(peer.drain());
    auto sizes = peer.sizes();
    ASSERT_FALSE(sizes.empty());
    // ASSERT stops at the first wrong size; at 100000 a second for 50 ms there can be thousands.
    for (auto s : sizes) ASSERT_EQ(s, static_cast<std::size_t>(c.want));
  }
}

TEST(UDPTest, FinishEndsAnOpenEndedTest) {
  Peer peer;
  // A duration of 0 sets no end, so the sending goes on until the signal is raised.
  Args a{.target = peer.target(), .rate = 200, .duration = 0ns};
  std::mutex mu;
  std::vector<Progress> reports;
  // Refers to mu and reports on this stack, so the client must be done before the test returns.
  a.onProgress = [&](const Progress& p) {
    std::lock_guard lock(mu);
    reports.push_back(p);
  };
  auto sig = a.finish;
  auto f = start(a);
  // 120 probes at 200 a second take about 0.6 s, which is why seconds must pass 0.5 below.
  ASSERT_TRUE(peer.waitProbes(120));
  sig->raise();
  auto out = finish(std::move(f));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_GE(out->sent, 120);
  EXPECT_EQ(out->received, out->sent);
  EXPECT_EQ(out->serverReceived, out->sent);
  EXPECT_GT(out->seconds, 0.5);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].elapsed, reports[i - 1].elapsed);
    EXPECT_GE(reports[i].sent, reports[i - 1].sent);
  }
  EXPECT_LE(reports.back().sent, out->sent);
  EXPECT_GT(reports.back().received, 0);
}

TEST(UDPTest, EndOfContextEndsTheTestWithItsError) {
  struct Case {
    const char* name;
    PeerPolicy policy;
    bool duringSummary;
  };
  for (const auto& c : {Case{"sending", {}, false}, Case{"summary exchange", {.silent = true}, true}}) {
    Peer peer(c.policy);
    // With no duration, the sending can end only by the cancel. For the summary exchange it ends
    // by itself after 100 ms, and the silent peer leaves the client repeating its request.
    Args a{.target = peer.target(), .rate = 100, .duration = c.duringSummary ? 100ms : 0ns};
    auto ctx = a.ctx;
    auto f = start(a);
    ASSERT_TRUE(c.duringSummary ? peer.waitRequests(2) : peer.waitProbes(5)) << c.name;
    ctx->cancel();
    auto out = finish(std::move(f));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_TRUE(out.error().is(Error::Kind::canceled)) << c.name << ": " << out.error().message();
    ASSERT_TRUE(peer.drain());
    // Canceled after the second request, so the client must not go on to use up its five tries.
    if (c.duringSummary) {
      EXPECT_LT(peer.summaryRequests(), 5) << c.name;
    }
  }
}

TEST(UDPTest, RoundTripsAreTheNetworksNotTheProgramsWakeUps) {
  {
    // Without kernel times the slow handler below would delay the program's own clock readings,
    // and the upper limits could not be relied on.
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket probe(ioc, boost::asio::ip::udp::v4());
    if (!net::KernelTimes::startNumbered(probe.native_handle())) {
      GTEST_SKIP() << "this system keeps no packet times: probes are timed in the program";
    }
  }
  // The peer answers after a known pause, and a slow progress handler holds
  // the client up for most of every period, while echoes are on their way:
  // read late, they would seem 100 ms or more longer.
  constexpr auto pause = 20ms;
  Peer peer({.delay = pause});
  auto out = run({.target = peer.target(),
                  .rate = 100,
                  .duration = 1500ms,
                  .onProgress = [](const Progress&) { std::this_thread::sleep_for(150ms); }});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->received, out->sent);
  // No round trip is shorter than the peer's pause, however late an echo is read.
  EXPECT_GE(out->rttMin, 20.0);
  // The limits leave 10 ms over the pause for the median and 50 ms for the slowest, still short of
  // the delay the handler would add.
  EXPECT_LT(out->rttMedian, 30.0);
  EXPECT_LT(out->rttMax, 70.0);
}

// ---- a server that will not count the test --------------------------------

TEST(UDPTest, TheTestIsAskedForFirstAndItsProbesAreMarked) {
  for (bool older : {false, true}) {
    // An older server leaves the request unanswered; the test is measured all the same.
    Peer peer({.older = older});
    auto t0 = std::chrono::steady_clock::now();
    auto out = run({.target = peer.target(), .rate = 100, .duration = 500ms});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(peer.drain());
    EXPECT_TRUE(out->notMeasured.empty());
    EXPECT_EQ(out->received, out->sent);
    EXPECT_EQ(out->serverReceived, out->sent);
    EXPECT_EQ(out->lossPct, 0);
    EXPECT_EQ(out->upLossPct, 0);
    // Expected in both cases: probes carry the mark even when the request got no answer.
    EXPECT_EQ(peer.marked(), out->sent);
    // The sending time leaves out the wait for an answer.
    EXPECT_LT(out->seconds, 1.0);
    auto kinds = peer.kinds();
    ASSERT_FALSE(kinds.empty());
    // With no answer the client asks three times and then sends its probes anyway; an answer saves
    // the repeats.
    const std::size_t asked = older ? 3 : 1;
    ASSERT_GT(kinds.size(), asked);
    for (std::size_t i = 0; i < asked; ++i) EXPECT_EQ(kinds[i], Kind::admissionRequest) << older;
    EXPECT_EQ(kinds[asked], Kind::probe) << older;
    if (older) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 750ms);
    }
  }
}

TEST(UDPTest, AServerThatWillNotCountGivesNoLossFigures) {
  struct Case {
    const char* name;
    PeerPolicy policy;
    const char* why;
  };
  // 77, a status the client does not know, gives the general message. With forgetAfter = 20 the
  // test is admitted, and probe 21 is the first to get a status in place of an echo.
  const Case cases[] = {
      {"busy", {.admission = TestStatus::busy}, "the server is too busy for a packet-loss test; try again later"},
      {"a status from a later server", {.admission = static_cast<TestStatus>(77)},
       "the server did not count this packet-loss test; try again later"},
      {"forgotten midway", {.forgetAfter = 20}, "the server did not count this packet-loss test; try again later"},
  };
  for (const auto& c : cases) {
    Peer peer(c.policy);
    auto t0 = std::chrono::steady_clock::now();
    auto out = run({.target = peer.target(), .rate = 100, .duration = 3s});
    // A test the server will not count is a result and not an error; notMeasured gives the reason.
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->notMeasured, c.why) << c.name;
    EXPECT_EQ(out->lossPct, -1) << c.name;
    EXPECT_EQ(out->upLossPct, -1) << c.name;
    EXPECT_EQ(out->downLossPct, -1) << c.name;
    EXPECT_EQ(out->serverReceived, -1) << c.name;
    // It ends at once: no more probes, no late-echo wait, no summary.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    ASSERT_TRUE(peer.drain());
    EXPECT_EQ(peer.summaryRequests(), 0) << c.name;
    EXPECT_EQ(peer.probes(), out->sent) << c.name;
    if (c.policy.forgetAfter == 0) {
      EXPECT_EQ(out->sent, 0) << c.name;
    } else {
      EXPECT_EQ(out->received, 20) << c.name;
    }
  }
}

TEST(UDPTest, BracketedIPv6Target) {
  // The optional lets the constructor throw inside the try, while the peer lives on after it.
  std::optional<Peer> peer;
  try {
    peer.emplace(PeerPolicy{}, true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  auto out = run({.target = peer->target(), .rate = 100, .duration = 100ms});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->received, out->sent);
  EXPECT_EQ(out->serverReceived, out->sent);
}

}  // namespace
}  // namespace orvalent::udptest
