/*
 * Drives whole transfer() runs against local HTTP and WebSocket peers and compares the returned
 * result with what the hooks saw. Each test sets up a peer, a Recorder and settings, then blocks
 * in await until the run ends by finish signal, duration, dial error or cancellation. A Recorder's
 * decide callback runs on ticks and steers the run, by raising the signal, cancelling the context
 * or holding the loop. Recorded fields are read under rec.mu, and sets filled by peer threads
 * under the test's own mutex.
 */
#include <gtest/gtest.h>


#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/client/transfer.hpp"
#include "support/http_peer.hpp"
#include "support/ws_peer.hpp"
#include "support/await.hpp"
#include "support/recorders.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::reply;
using testing::WsPeer;

using orvalent::testing::await;
using orvalent::testing::Recorder;
using orvalent::testing::Tick;

// Polls every 2 ms for at most 20 s. The call after the loop gives a condition that came true
// during the last sleep one more chance, and means cond runs at least once.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Ends the phase once n ticks have passed and the last one saw bytes move.
std::function<void(const std::vector<Tick>&)> finishAfter(net::SignalPtr finish, std::size_t n) {
  return [finish, n](const std::vector<Tick>& t) {
    // The size test stays true past n, so if tick n moved no bytes a later one can still end the
    // phase. The size comes first because back() needs a non-empty vector, which holds for n of at
    // least 1.
    if (t.size() >= n && t.back().mbps > 0) finish->raise();
  };
}

HttpPeer::Handler payloads() {
  return [](const PeerRequest& r) {
    // Targets are matched by prefix, so a query string makes no difference. Everything else,
    // latency probes on /api/ping included, gets a 404.
    if (r.target.starts_with("/api/download")) return reply(200, std::string(65536, 'd'));
    if (r.target.starts_with("/api/upload")) return reply(200, "ok");
    return reply(404, "");
  };
}

Settings settingsFor(const std::string& server, std::string proto, std::int64_t streams) {
  Settings s;
  s.server = server;
  s.proto = protoFrom(proto);
  s.streams = streams;
  return s;
}

TEST(Transfer, EndsOnTheFinishSignalWithOneSampleAndOneTickPerInterval) {
  HttpPeer peer(payloads());
  auto client = newTestClient();
  auto finish = net::Signal::make();
  Recorder rec;
  rec.decide = finishAfter(finish, 3);
  auto settings = settingsFor(peer.url(), "http", 2);
  auto hooks = rec.hooks();
  // The duration is zero, so the three or more ticks asserted below can only come from a phase
  // that runs on until finish is raised.
  auto r = await(transfer(net::Context::background(), finish, client, Direction::down, nanoseconds::zero(), rec.tick(),
                          settings, hooks));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.ticks.size(), 3u);
  ASSERT_EQ(rec.phaseTicks.size(), rec.ticks.size());
  for (std::size_t i = 0; i < rec.ticks.size(); ++i) {
    EXPECT_EQ(rec.ticks[i].dir, "down");
    // Both hooks must report the same elapsed time at the same index. A tick sent to only one of
    // them, or timed twice, fails here.
    EXPECT_EQ(rec.phaseTicks[i], rec.ticks[i].elapsed);
  }
  // Connection reports belong to WebSocket sets; an HTTP run makes none.
  EXPECT_TRUE(rec.connecting.empty());
  ASSERT_EQ(rec.done.size(), 1u);
  EXPECT_EQ(rec.done[0].first, "down");
  EXPECT_EQ(rec.done[0].second, *r);
  EXPECT_EQ(r->series.size(), rec.ticks.size());
  EXPECT_GT(r->bytes, 0);
  EXPECT_GT(r->mbps, 0);
}

TEST(Transfer, UploadOverHttpForAnyProtocolButWebSocketEndsAtTheDuration) {
  // Both protocols must show up at the peer as the same POST, since only "ws" uploads in another
  // way.
  for (std::string proto : {"http", "quic"}) {
    SCOPED_TRACE(proto);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> paths;
    HttpPeer peer(payloads());
    peer.takeOver = [&](const PeerRequest& r, boost::asio::ip::tcp::socket&) {
      std::lock_guard lock(mu);
      // The target is cut at the '?', so requests that differ only in their query collapse into
      // one entry of the set.
      paths.insert(r.method + " " + r.target.substr(0, r.target.find('?')));
      cv.notify_all();
      return false;
    };
    auto client = newTestClient();
    Recorder rec;
    // The first tick holds the loop until a request has reached the peer, so
    // that a loaded machine cannot end the phase before any went out.
    rec.decide = [&](const std::vector<Tick>& t) {
      if (t.size() != 1) return;
      std::unique_lock lock(mu);
      // The wait is bounded, so if no request arrives the test goes on to fail at its assertions
      // and does not hang.
      cv.wait_for(lock, 20s, [&] { return !paths.empty(); });
    };
    auto settings = settingsFor(peer.url(), proto, 1);
    auto hooks = rec.hooks();
    auto r = await(transfer(net::Context::background(), net::Signal::make(), client, Direction::up, 300ms, rec.tick(), settings,
                            hooks));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_GE(r->seconds, 0.3);
    std::lock_guard lock(rec.mu);
    EXPECT_GE(rec.ticks.back().elapsed, 300ms);
    EXPECT_EQ(r->series.size(), rec.ticks.size());
    ASSERT_EQ(rec.done.size(), 1u);
    EXPECT_EQ(rec.done[0].first, "up");
    // The peer is still alive and its threads may insert paths, so the set is trimmed and compared
    // under mu.
    std::lock_guard plock(mu);
    paths.erase("GET /api/ping");  // the latency probes beside the streams
    EXPECT_EQ(paths, std::set<std::string>{"POST /api/upload"});
  }
}

TEST(Transfer, WebSocketStreamsReportEachConnectionThenMeasure) {
  WsPeer peer([](WsPeer::Stream& ws, const std::string& target) {
    boost::system::error_code ec;
    ws.binary(true);
    if (target == "/ws?mode=download") {
      std::string msg(65536, 'w');
      while (!ec) ws.write(boost::asio::buffer(msg), ec);
      return;
    }
    boost::beast::flat_buffer b;
    std::int64_t total = 0;
    while (!ec) {
      b.clear();
      ws.read(b, ec);
      // The total is cumulative: two messages of 1000 bytes are answered with {"b":1000} and then
      // {"b":2000}. The upload figure rests on these reports, so without them r->bytes would stay
      // 0.
      total += static_cast<std::int64_t>(b.size());
      ws.text(true);
      if (!ec) ws.write(boost::asio::buffer(R"({"b":)" + std::to_string(total) + "}"), ec);
    }
  });
  for (Direction dir : {Direction::down, Direction::up}) {
    SCOPED_TRACE(toText(dir));
    auto finish = net::Signal::make();
    Recorder rec;
    rec.decide = finishAfter(finish, 2);
    auto settings = settingsFor("http://127.0.0.1:" + std::to_string(peer.port()), "ws", 3);
    auto hooks = rec.hooks();
    // A WebSocket run gets by without an HTTP client, hence the nullptr. The 10 s are only a
    // backstop, as finish should end the phase from the second tick on.
    auto r = await(transfer(net::Context::background(), finish, nullptr, dir, 10s, rec.tick(), settings, hooks));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_GT(r->bytes, 0);
    std::lock_guard lock(rec.mu);
    // The three connections may report in any order, so the list is sorted before it is compared.
    std::sort(rec.connecting.begin(), rec.connecting.end());
    const std::string d(toText(dir));
    EXPECT_EQ(rec.connecting, (std::vector<std::string>{d + " 1/3", d + " 2/3", d + " 3/3"}));
    ASSERT_EQ(rec.done.size(), 1u);
  }
}

TEST(Transfer, LatencyUnderLoadComesFromProbesOfItsOwn) {
  // Both peers answer a probe after a known pause and stream payload as fast
  // as they can; the phase lasts 1.5 s, of which 0.3 s warm up.
  constexpr auto pause = 30ms;
  std::mutex mu;
  std::set<std::size_t> pingConns, payloadConns;
  HttpPeer http([&](const PeerRequest& r) {
    if (r.target.starts_with("/api/ping")) {
      {
        // The lock is released before the pause; held through the sleep, it would stall payload
        // requests, which take mu as well.
        std::lock_guard lock(mu);
        pingConns.insert(r.connection);
      }
      std::this_thread::sleep_for(pause);
      return reply(200, "pong");
    }
    {
      std::lock_guard lock(mu);
      payloadConns.insert(r.connection);
    }
    return payloads()(r);
  });
  WsPeer ws([&](WsPeer::Stream& s, const std::string& target) {
    boost::system::error_code ec;
    if (target == "/ws?mode=echo") {
      boost::beast::flat_buffer b;
      while (!ec) {
        b.clear();
        s.read(b, ec);
        if (ec) break;
        std::this_thread::sleep_for(pause);
        // Echoes in the kind of frame that came in, text or binary.
        s.text(s.got_text());
        s.write(b.data(), ec);
      }
      return;
    }
    s.binary(true);
    std::string msg(65536, 'w');
    while (!ec) s.write(boost::asio::buffer(msg), ec);
  });
  for (auto [proto, url] : {std::pair<std::string, std::string>{"http", http.url()},
                            {"ws", "http://127.0.0.1:" + std::to_string(ws.port())}}) {
    SCOPED_TRACE(proto);
    Recorder rec;
    auto settings = settingsFor(url, proto, 2);
    auto hooks = rec.hooks();
    // Nobody raises this signal, so only the duration ends the phase.
    auto r = await(transfer(net::Context::background(), net::Signal::make(), newTestClient(), Direction::down, 1500ms,
                            rec.tick(), settings, hooks));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->latency.has_value());
    // No answer can come back before the peer's 30 ms pause. The upper limit leaves 100 ms for
    // scheduling and for the load itself.
    EXPECT_GE(r->latency->median, 30.0);
    EXPECT_LT(r->latency->median, 130.0);
    EXPECT_GE(r->latency->p95, r->latency->median);
    EXPECT_GE(r->latency->samples, 3);
    // Twelve samples in the 1.2 s after the warm-up are one per 100 ms. Probes sent back to back,
    // at 30 ms each, would give about 40.
    EXPECT_LE(r->latency->samples, 12);
    EXPECT_EQ(r->latency->timeouts, 0);
    std::lock_guard lock(rec.mu);
    ASSERT_FALSE(rec.ticks.empty());
    EXPECT_FALSE(rec.ticks.front().latency.has_value()) << "no figures during the warm-up";
    EXPECT_TRUE(rec.ticks.back().latency.has_value());
  }
  std::lock_guard lock(mu);
  EXPECT_FALSE(pingConns.empty());
  // Only the HTTP round fills these two sets. An overlap would mean that a probe had waited its
  // turn behind payload on one connection.
  for (auto c : pingConns) EXPECT_FALSE(payloadConns.contains(c)) << "probe and stream shared connection " << c;
}

TEST(Transfer, FailedWebSocketSetReturnsTheDialErrorWithoutMeasuring) {
  // The second callback turns down every upgrade, which reaches the client as the 400 in the
  // message below.
  WsPeer peer([](WsPeer::Stream&, const std::string&) {}, [](const std::string&) { return false; });
  Recorder rec;
  auto settings = settingsFor("http://127.0.0.1:" + std::to_string(peer.port()), "ws", 2);
  auto hooks = rec.hooks();
  auto r = await(transfer(net::Context::background(), net::Signal::make(), nullptr, Direction::up, 10s, rec.tick(), settings,
                          hooks));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "WebSocket stream 1: dial \"ws://127.0.0.1:" + std::to_string(peer.port()) +
                                     "/ws?mode=upload\": bad handshake: 400 Bad Request");
  std::lock_guard lock(rec.mu);
  // The run fails before measuring starts, so neither a tick nor the done hook may have fired.
  EXPECT_TRUE(rec.ticks.empty());
  EXPECT_TRUE(rec.done.empty());
}

TEST(Transfer, CancelledRunReturnsTheContextsErrorAndStopsTheStreams) {
  HttpPeer peer(payloads());
  auto client = newTestClient();
  auto ctx = net::Context::background()->withCancel();
  Recorder rec;
  rec.decide = [ctx](const std::vector<Tick>& t) {
    // Cancelling at exactly two ticks lets the check below prove that no further tick follows.
    if (t.size() == 2) ctx->cancel();
  };
  auto settings = settingsFor(peer.url(), "http", 4);
  auto hooks = rec.hooks();
  auto r = await(transfer(ctx, net::Signal::make(), client, Direction::down, 10s, rec.tick(), settings, hooks));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Error::Kind::canceled));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.ticks.size(), 2u);
    EXPECT_TRUE(rec.done.empty());
  }
  // Running streams hold copies of the shared client. A count of 1 means only this test's own is
  // left, so they have all ended; that may come shortly after transfer returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
}

}  // namespace
}  // namespace orvalent::client
