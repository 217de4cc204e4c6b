/*
 * Tests single latency probes, made by Pinger::once, over HTTP and over a WebSocket echo. The
 * helper probes() runs several in a row on one Pinger, so later probes meet the connection the
 * first one opened, and the peers' counts of connections and upgrades show whether it was reused.
 * A failed probe returns its error but does not itself drop an open echo connection; the caller
 * does that with reset, after which the next probe dials again.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "client/ping_peer.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/pinger.hpp"
#include "support/await.hpp"
#include "support/client_settings.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using orvalent::testing::HttpPeer;
using orvalent::testing::PeerRequest;
using testing::PingPeer;
using orvalent::testing::reply;
using orvalent::testing::WsPeer;

using orvalent::testing::await;

Settings settingsFor(const std::string& server, const std::string& proto) {
  return orvalent::testing::settingsFor(server, proto, {&Settings::ping});
}

// Runs probes one after the other on one task, each with its own context.
net::Task<std::vector<Expected<nanoseconds>>> probes(Pinger& p, int n, bool releaseEach = false) {
  std::vector<Expected<nanoseconds>> out;
  for (int i = 0; i < n; ++i) {
    auto ctx = net::Context::background()->withTimeout(10s);
    // A failure is stored like a success and the loop goes on, so a test can look at the probes on
    // both sides of it.
    out.push_back(co_await p.once(ctx));
    // Ends the context once its probe is done; a connection tied to that context would be lost
    // here, and the next probe would need a new one.
    if (releaseEach) ctx->cancel();
  }
  co_return out;
}

TEST(HttpPinger, TimesAnyAnswerOnOneKeptAliveConnection) {
  std::atomic<int> pings{0};
  PingPeer peer([&](const PeerRequest& r) {
    // The prefix is 12 characters long, so a longer target means that the nonce is not empty.
    if (r.target.starts_with("/api/ping?r=") && r.target.size() > 12) ++pings;
    return reply(404, "<html>not here</html>");
  });
  auto client = newTestClient();
  auto p = newPinger(settingsFor(peer.url(), "http"), client);
  auto got = await(probes(p, 4, true));
  for (const auto& d : got) {
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_GT(d->count(), 0);
  }
  EXPECT_EQ(pings.load(), 4);
  // A kept-alive connection can only be used again once the previous response has been read to its
  // end, so this covers the 404's body as well.
  EXPECT_EQ(peer.connections(), 1u);
}

TEST(HttpPinger, LeavesTheBodyTransferOut) {
  constexpr auto bodyDelay = 400ms;
  // A slow body: the head at once, the body only after a while.
  HttpPeer raw([&](const PeerRequest&) { return reply(200, "ok"); });
  // Gets the socket before the normal handler and writes the response in two parts; returning true
  // marks the request as handled, so the 200 above is not sent.
  raw.takeOver = [&](const PeerRequest&, boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    // The announced length of 4 makes the client wait for the body that follows the pause.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(head), ec);
    std::this_thread::sleep_for(bodyDelay);  // the slowness under test, not synchronisation
    boost::asio::write(s, boost::asio::buffer("pong", 4), ec);
    return true;
  };
  auto p = newPinger(settingsFor(raw.url(), "http"), newTestClient());
  auto start = std::chrono::steady_clock::now();
  auto got = await(probes(p, 1));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got[0].has_value()) << got[0].error().message();
  // The call lasts at least as long as the delay, so once does read the body; the smaller figure
  // below shows that the measured time stops before it.
  EXPECT_GE(took, bodyDelay);
  EXPECT_LT(*got[0], bodyDelay);
}

TEST(HttpPinger, FailsWithTheClientsErrorWhenNothingListens) {
  std::string url;
  {
    // Started only to obtain a port; the peer is destroyed at the end of the block, and the
    // address then leads nowhere.
    HttpPeer gone([](const PeerRequest&) { return reply(200, ""); });
    url = gone.url();
  }
  auto p = newPinger(settingsFor(url, "http"), newTestClient());
  auto got = await(probes(p, 1));
  ASSERT_FALSE(got[0].has_value());
  // Only the start is compared, since the nonce is not known here.
  EXPECT_TRUE(got[0].error().message().starts_with("Get \"" + url + "/api/ping?r=")) << got[0].error().message();
}

TEST(EchoPinger, ReusesOneConnectionWhateverTheReplySays) {
  PingPeer peer([](const PeerRequest&) { return reply(404, ""); },
                [](WsPeer::Stream& ws, const std::string& target) {
                  // For another target the session ends at once, so the probes fail if the
                  // requested path or mode changes.
                  if (target != "/ws?mode=echo") return;
                  boost::beast::flat_buffer buf;
                  for (;;) {
                    boost::system::error_code ec;
                    ws.read(buf, ec);
                    if (ec) return;
                    buf.clear();
                    ws.binary(true);
                    // A binary message with unrelated text: a probe takes any message as its reply
                    // and does not compare the contents.
                    ws.write(boost::asio::buffer("something else entirely", 23), ec);
                    if (ec) return;
                  }
                });
  // The WebSocket probe dials for itself, so no HTTP client is needed.
  Pinger p(settingsFor(peer.url(), "ws"), nullptr);
  // Each probe's context ends right after it: the connection must outlive it.
  auto got = await(probes(p, 5, true));
  for (const auto& d : got) ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_TRUE(p.connected());
  EXPECT_EQ(peer.upgrades(), 1u);

  p.reset();
  EXPECT_FALSE(p.connected());
  auto again = await(probes(p, 1));
  ASSERT_TRUE(again[0].has_value()) << again[0].error().message();
  EXPECT_EQ(peer.upgrades(), 2u);
}

TEST(EchoPinger, RefusedUpgradeAndBrokenConnection) {
  PingPeer refusing([](const PeerRequest&) { return reply(400, "unknown mode"); });
  Pinger p(settingsFor(refusing.url(), "ws"), nullptr);
  auto got = await(probes(p, 1));
  ASSERT_FALSE(got[0].has_value());
  EXPECT_EQ(got[0].error().message(),
            "dial \"ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws?mode=echo\": bad handshake: 400 Bad Request");
  // A refused handshake leaves no connection behind, unlike the broken one below.
  EXPECT_FALSE(p.connected());

  // Answers two probes, then goes away.
  PingPeer brief([](const PeerRequest&) { return reply(404, ""); },
                 [](WsPeer::Stream& ws, const std::string&) {
                   boost::beast::flat_buffer buf;
                   // There is no warm-up at this level, so two rounds answer exactly two probes
                   // and the third finds the session over.
                   for (int i = 0; i < 2; ++i) {
                     boost::system::error_code ec;
                     ws.read(buf, ec);
                     ws.write(buf.data(), ec);
                     buf.clear();
                   }
                 });
  Pinger q(settingsFor(brief.url(), "ws"), nullptr);
  auto three = await(probes(q, 3));
  EXPECT_TRUE(three[0].has_value());
  EXPECT_TRUE(three[1].has_value());
  ASSERT_FALSE(three[2].has_value());
  EXPECT_TRUE(q.connected());  // dropping it is the caller's business
}

TEST(EchoPinger, AProbeEndsWithItsContext) {
  // Declared before the peer, so it is destroyed after it and the session never refers to a dead
  // promise.
  std::promise<void> got;
  std::atomic<bool> gotSet{false};
  PingPeer silent([](const PeerRequest&) { return reply(404, ""); },
                  [&](WsPeer::Stream& ws, const std::string&) {
                    boost::beast::flat_buffer buf;
                    boost::system::error_code ec;
                    ws.read(buf, ec);
                    // Setting a promise twice throws; the exchange lets only the first session do
                    // it.
                    if (!gotSet.exchange(true)) got.set_value();
                    ws.read(buf, ec);  // never answers; returns when the client closes
                  });
  Pinger p(settingsFor(silent.url(), "ws"), nullptr);
  auto ctx = net::Context::background()->withCancel();
  auto waiting = net::spawn(p.once(ctx));
  // Waits until the probe has reached the peer, so the cancel meets one that is waiting for its
  // reply and not one still dialling.
  ASSERT_EQ(got.get_future().wait_for(20s), std::future_status::ready);
  ctx->cancel();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Error::Kind::canceled)) << r.error().message();
}

}  // namespace
}  // namespace orvalent::client
