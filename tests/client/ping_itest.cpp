/*
 * Runs the fixed latency test of 25 probes against loopback peers and checks its figures, live
 * updates and errors. After an unmeasured warm-up, runPing calls the update callback once per
 * probe with the statistics so far and the fraction done, and Updates records these pairs. A
 * failed or cancelled run returns an error in place of figures. The last test goes through Session
 * instead, to see how the same failure surfaces in a whole run.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "client/ping_peer.hpp"
#include "orvalent/client/http_clients.hpp"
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
  // The packet-loss test beside it makes the latency test the fixed ping test.
  return orvalent::testing::settingsFor(server, proto, {&Settings::ping, &Settings::udp});
}

// The 404 serves two ends: it counts as an answer to an HTTP ping, and it refuses the echo upgrade
// when the peer has no WebSocket session.
PeerReply serve(const PeerRequest& r) {
  if (r.target == "/api/info") return reply(200, R"({"version":"1","udpPort":0})");
  return reply(404, "<html>no such page</html>");
}

struct Updates {
  std::mutex mu;
  std::vector<std::pair<PingStats, double>> got;
  PingUpdate fn() {
    // The callback holds this, so the Updates object must stay in place until the run has ended.
    return [this](const PingStats& s, double f) {
      std::lock_guard lock(mu);
      got.emplace_back(s, f);
    };
  }
};

TEST(RunPing, TwentyFiveProbesWithLiveStatisticsOverHttpAndWebSocket) {
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    PingPeer peer(serve, orvalent::testing::echoSession);
    Updates u;
    auto out = await(runPing(net::Context::background(), newTestClient(), u.fn(), settingsFor(peer.url(), proto)));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->samples, 25);
    EXPECT_GT(out->max, 0);
    EXPECT_LE(out->min, out->median);
    EXPECT_LE(out->median, out->max);
    // These figures belong to the latency monitor and stay zero in the fixed test.
    EXPECT_EQ(out->p95 + out->p99 + out->seconds + out->now + out->elapsed, 0);
    EXPECT_EQ(out->timeouts, 0);
    ASSERT_EQ(u.got.size(), 25u);
    for (std::size_t i = 0; i < u.got.size(); ++i) {
      EXPECT_EQ(u.got[i].first.samples, static_cast<std::int64_t>(i + 1));
      // The fraction counts the probe just finished, so it starts at 1/25 = 0.04 and reaches
      // exactly 1 with the last.
      EXPECT_DOUBLE_EQ(u.got[i].second, static_cast<double>(i + 1) / 25);
    }
    EXPECT_EQ(u.got.front().second, 0.04);
    EXPECT_EQ(u.got.back().second, 1.0);
    // After the 25th probe the live statistics cover every sample, so they must match the returned
    // record in every compared field.
    EXPECT_EQ(u.got.back().first, *out);
    // The warm-up's connection carries every measured probe.
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(peer.upgrades(), proto == "ws" ? 1u : 0u);
  }
}

TEST(RunPing, ProbeFailuresEndTheTestWithTheirError) {
  // Refused echo upgrade: the warm-up fails.
  PingPeer refusing(serve);
  // No update callback is given; the run ends in the warm-up, before there is anything to report.
  auto ws = await(runPing(net::Context::background(), newTestClient(), nullptr, settingsFor(refusing.url(), "ws")));
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().message(), "dial \"ws://127.0.0.1:" + std::to_string(refusing.port()) +
                                      "/ws?mode=echo\": bad handshake: 404 Not Found");

  // Stopped during the test: the context's error, no figures.
  PingPeer peer(serve);
  auto ctx = net::Context::background()->withCancel();
  Updates u;
  // The update is recorded before the cancel, so five stored updates show that nothing was
  // reported once the context had ended.
  PingUpdate stopAtFive = [&, inner = u.fn()](const PingStats& s, double f) {
    inner(s, f);
    if (s.samples == 5) ctx->cancel();
  };
  auto stopped = await(runPing(ctx, newTestClient(), stopAtFive, settingsFor(peer.url(), "http")));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(Error::Kind::canceled)) << stopped.error().message();
  EXPECT_EQ(u.got.size(), 5u);
}

TEST(RunPing, ARefusedDialEndsTheRun) {
  PingPeer refusing(serve);
  auto failed = await(Session::newSession()->run(net::Context::background(), settingsFor(refusing.url(), "ws"), "cli",
                                                 Hooks{}));
  ASSERT_TRUE(failed.error.has_value());
  // Session puts the name of the failed test in front of the message that runPing gives in the
  // test above.
  EXPECT_EQ(failed.error->message(), "ping: dial \"ws://127.0.0.1:" + std::to_string(refusing.port()) +
                                         "/ws?mode=echo\": bad handshake: 404 Not Found");
  // The failed test leaves its result empty, not filled with zeros.
  EXPECT_FALSE(failed.result.ping.has_value());
}

}  // namespace
}  // namespace orvalent::client
