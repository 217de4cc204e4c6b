/*
 * Runs the latency monitor end to end against loopback peers, over HTTP and WebSocket, and checks
 * both the live reports and the final record. Each test starts a PingPeer, hands its address to
 * monitor(), which starts runPingMonitor with a Reports callback, and blocks in await until the
 * run is over. Reports keeps the live records and can run a further action after each one, which
 * is how a test ends an unlimited run from inside. Peers, Reports and captured counters must
 * outlive the run, because the callbacks refer to them.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>

#include "client/ping_peer.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/monitor.hpp"
#include "orvalent/client/ping.hpp"
#include "support/await.hpp"
#include "support/client_settings.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using orvalent::testing::PeerReply;
using orvalent::testing::PeerRequest;
using orvalent::testing::reply;
using orvalent::testing::WsPeer;
using testing::PingPeer;

using orvalent::testing::await;

Settings settingsFor(const std::string& server, const std::string& proto) {
  return orvalent::testing::settingsFor(server, proto, {&Settings::ping, &Settings::jitter});
}

// Ping requests get the 404 too, so the tests using this handler rely on a probe counting any
// answer, whatever its status.
PeerReply serve(const PeerRequest& r) {
  if (r.target == "/api/info") return reply(200, R"({"version":"1","udpPort":0})");
  return reply(404, "<html>no such page</html>");
}

struct Reports {
  std::mutex mu;
  std::vector<PingStats> got;
  std::function<void(const PingStats&)> then;
  MonitorUpdate fn() {
    return [this](const PingStats& s) {
      {
        std::lock_guard lock(mu);
        got.push_back(s);
      }
      // Called after the lock is released, so an action that takes mu itself cannot deadlock.
      if (then) then(s);
    };
  }
};

// A total of zero sets no time limit, so such a caller has to raise finish or cancel ctx.
net::Task<Expected<PingStats>> monitor(const PingPeer& peer, std::string proto, nanoseconds total, Reports& r,
                                       net::Ctx ctx = net::Context::background(),
                                       net::SignalPtr finish = net::Signal::make()) {
  return runPingMonitor(std::move(ctx), std::move(finish), newTestClient(), total, r.fn(),
                        settingsFor(peer.url(), proto));
}

TEST(Monitor, ProbesForTheDurationAndReportsEveryHalfSecond) {
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    PingPeer peer(serve, orvalent::testing::echoSession);
    Reports r;
    auto out = await(monitor(peer, proto, 1200ms, r));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Probes are spaced 100 ms from start to start.
    EXPECT_GE(out->samples, 1);
    // 1200 ms hold about 12 starts; 14 leaves two to spare, and the lower bound of 1 tolerates a
    // slow machine.
    EXPECT_LE(out->samples, 14);
    EXPECT_EQ(out->timeouts, 0);
    EXPECT_GE(out->seconds, 1.2);
    EXPECT_EQ(out->now, 0);
    EXPECT_GT(out->p99, 0);
    EXPECT_LE(out->median, out->p95);
    EXPECT_LE(out->p95, out->p99);
    EXPECT_LE(out->p99, out->max);
    // One point per report, and one more for probes after the last report.
    EXPECT_GE(out->series.size(), r.got.size());
    EXPECT_LE(out->series.size(), r.got.size() + 1);
    ASSERT_FALSE(out->series.empty());
    // A point is {seconds, mean latency}, so index 1 is the latency.
    for (const auto& point : out->series) EXPECT_GT(point[1], 0);
    double before = 0;
    for (const auto& s : r.got) {
      EXPECT_GE(s.elapsed - before, 0.5);  // at least half a second after the previous report
      before = s.elapsed;
      EXPECT_GT(s.now, 0);
      EXPECT_TRUE(s.series.empty());
      EXPECT_GT(s.samples, 0);
    }
    EXPECT_EQ(peer.connections(), 1u);
  }
}

TEST(Monitor, FinishGivesTheFiguresStoppingGivesTheError) {
  PingPeer peer(serve);
  // Unlimited: runs until the finish signal.
  auto finish = net::Signal::make();
  Reports r;
  // Raised from inside the first report, so exactly one report is made.
  r.then = [&](const PingStats&) { finish->raise(); };
  auto out = await(monitor(peer, "http", 0ns, r, net::Context::background(), finish));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(r.got.size(), 1u);
  EXPECT_GE(out->samples, r.got[0].samples);
  EXPECT_FALSE(out->series.empty());

  // The same trigger, but through the context: the figures gathered so far are given up for the
  // canceled error.
  auto ctx = net::Context::background()->withCancel();
  Reports s;
  s.then = [&](const PingStats&) { ctx->cancel(); };
  auto stopped = await(monitor(peer, "http", 0ns, s, ctx));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(Error::Kind::canceled)) << stopped.error().message();
}

TEST(Monitor, ServerThatStopsAnsweringGivesTimeouts) {
  // Answers the warm-up and three probes, then closes every connection unanswered.
  std::atomic<int> pings{0};
  PingPeer closing([&](const PeerRequest& r) {
    if (r.target.starts_with("/api/ping") && ++pings > 4) return PeerReply{"", true};
    return reply(200, "");
  });
  Reports r;
  auto out = await(monitor(closing, "http", 1200ms, r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->samples, 3);
  // Each failure is followed by half a second.
  EXPECT_GE(out->timeouts, 1);
  // Three answers take the first 300 ms or so, then failures fall near 300 and 800 ms; the next
  // would come after 1200 ms, so 3 leaves one to spare.
  EXPECT_LE(out->timeouts, 3);

  // A broken echo connection is reopened by the next probe.
  PingPeer brief(serve, [](WsPeer::Stream& ws, const std::string&) {
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      ws.write(buf.data(), ec);
      // A read appends to the buffer, so without this each echo would also carry the earlier
      // messages.
      buf.clear();
    }
  });
  Reports w;
  auto ws = await(monitor(brief, "ws", 1500ms, w));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_GE(ws->timeouts, 1);
  EXPECT_GE(brief.upgrades(), 2u);
  // The session's three echoes include the warm-up, leaving two samples on the first connection; a
  // third has to come from a reopened one.
  EXPECT_GT(ws->samples, 2);
}

TEST(Monitor, AStalledProbeIsCutAfterTwoSecondsAndNoRepliesFails) {
  std::atomic<int> pings{0};
  PingPeer stalled([&](const PeerRequest& r) {
    // The warm-up is answered; the next ping gets no reply on an open connection, so only the
    // probe's own time limit can end it.
    if (r.target.starts_with("/api/ping") && ++pings > 1) return PeerReply{"", false, true};
    return reply(200, "");
  });
  Reports r;
  auto start = std::chrono::steady_clock::now();
  auto out = await(monitor(stalled, "http", 500ms, r));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "no ping replies");
  // The 500 ms duration does not cut the probe in flight; the run lasts until that probe's limit,
  // and by then no time is left for another.
  EXPECT_GE(took, 2s);
  EXPECT_EQ(pings.load(), 2);
  EXPECT_TRUE(r.got.empty());
}

}  // namespace
}  // namespace orvalent::client
