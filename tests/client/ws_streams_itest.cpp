/*
 * Exercises dialling a set of WebSocket streams and counting the bytes that pass over them,
 * against a local peer. Peer handlers run on threads of their own, so the helpers carry events
 * across: Endings collects how each connection finished, Gate holds handlers back until the test
 * lets them go, and Connected records the progress callbacks. The download and upload tests check
 * the count while streams run, then cancel the context and check that the connections drop and the
 * count stays put. Every wait is bounded at 20 s, so a missing event shows up as a failed check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "orvalent/client/payload.hpp"
#include "orvalent/client/ws_streams.hpp"
#include "support/ws_peer.hpp"
#include "support/await.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;
namespace beast = boost::beast;

using orvalent::testing::await;

// Used for byte counts, which change on other threads without an event to wait on.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// What the peer saw of each connection's end: "close <code>" for a closing
// handshake, "gone" for a connection dropped without one.
struct Endings {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  // Reads until the client goes away.
  void await(WsPeer::Stream& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    for (;;) {
      ws.read(b, ec);
      if (ec) break;
      // Clearing after each message keeps the buffer from growing with all that the client sends.
      b.clear();
    }
    std::lock_guard lock(mu);
    // Beast reports error::closed only after a close frame, and only then does reason() hold a
    // code. Any other error is a connection that was cut.
    seen.push_back(ec == beast::websocket::error::closed ? "close " + std::to_string(ws.reason().code) : "gone");
    cv.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // On a timeout the shorter list is returned as it is, so the caller's comparison fails and
    // shows what did arrive.
    cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
    return seen;
  }
};

// A one-way gate between test and peer threads.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool pass() {
    std::unique_lock lock(mu);
    // Returns false after 20 s, so a handler is not stuck for good when a test fails before it
    // reaches release().
    return cv.wait_for(lock, 20s, [&] { return open; });
  }
};

// The function from fn() keeps a pointer to this object, which must therefore outlive the dialling
// it is passed to.
struct Connected {
  std::mutex mu;
  std::vector<std::int64_t> counts;
  std::int64_t total = 0;
  ConnectedFn fn() {
    return [this](std::int64_t k, std::int64_t n) {
      std::lock_guard lock(mu);
      counts.push_back(k);
      total = n;
    };
  }
  std::vector<std::int64_t> sorted() {
    std::lock_guard lock(mu);
    // Sorts a copy, because streams connect in parallel and their reports may be recorded in any
    // order.
    auto c = counts;
    std::sort(c.begin(), c.end());
    return c;
  }
};

TEST(DialAll, ReportsTheFirstFailedStreamOnlyAfterEveryDialEnded) {
  // The counts number the successes, not the streams: with 2 and 4 failing, streams 1 and 3 report
  // 1 and 2. When several fail, the error names the lowest number.
  struct Case {
    std::set<std::int64_t> failing;
    std::string err;
    std::vector<std::int64_t> counts;
  } cases[] = {
      {{3}, "WebSocket stream 3: refused 3", {1, 2, 3}},
      {{2, 4}, "WebSocket stream 2: refused 2", {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Endings endings;
    WsPeer peer([&](WsPeer::Stream& ws, const std::string&) { endings.await(ws); });
    auto twoOpen = net::Signal::make();
    std::atomic<int> finished{0};
    Connected connected;
    ConnectedFn onConnected = [&](std::int64_t k, std::int64_t n) {
      connected.fn()(k, n);
      // Raised at the second success, this lets stream 4 start dialling. In the first case streams
      // 1 and 2 provide it, and stream 4 then reports 3.
      if (k == 2) twoOpen->raise();
    };
    // Stream 4 opens only after two others have, long after the failures: a
    // set that gave up at the first failure would be gone by then.
    Dialer dial = [&](net::Ctx ctx, std::string url,
                      std::int64_t stream) -> net::Task<Expected<std::unique_ptr<net::WebSocket>>> {
      // Starts out as the refusal and is replaced only for streams that are not in c.failing.
      Expected<std::unique_ptr<net::WebSocket>> out = fail("refused " + std::to_string(stream));
      if (!c.failing.contains(stream)) {
        if (stream == 4) co_await net::waitFor(ctx, twoOpen, std::chrono::nanoseconds::zero());
        out = co_await net::WebSocket::dial(ctx, url);
      }
      ++finished;
      co_return out;
    };
    auto ctx = net::Context::background()->withCancel();
    // Captures live in the closure and not in the coroutine frame, so dial is a named local that
    // lasts while await blocks.
    auto got = await(dialAll(ctx, peer.url() + "/ws?mode=download", 4, onConnected, dial));
    // Read right after the return and without polling: all four dials must have ended by then.
    EXPECT_EQ(finished.load(), 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    ASSERT_NE(got.error().cause(), nullptr);
    // The set is ordered, so begin() is the lowest failing stream, the one the outer message
    // names.
    EXPECT_EQ(got.error().cause()->message(), "refused " + std::to_string(*c.failing.begin()));
    EXPECT_EQ(connected.sorted(), c.counts);
    EXPECT_EQ(connected.total, 4);
    // Those that opened are closed without the closing handshake, before ctx ends.
    auto seen = endings.waitFor(c.counts.size());
    EXPECT_EQ(seen, std::vector<std::string>(c.counts.size(), "gone"));
    ctx->cancel();
  }
}

TEST(DialAll, OpensEveryStreamAndClosesThemAllWhenTheContextEnds) {
  Endings endings;
  WsPeer peer([&](WsPeer::Stream& ws, const std::string&) { endings.await(ws); });
  Connected connected;
  auto ctx = net::Context::background()->withCancel();
  auto got = await(dialAll(ctx, peer.url() + "/ws?mode=upload", 4, connected.fn()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  for (auto& ws : *got) EXPECT_NE(ws, nullptr);
  EXPECT_EQ(connected.sorted(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(connected.total, 4);
  ctx->cancel();
  // The sockets are still owned by got at this point, so the four endings come from the
  // cancellation and not from destroying them.
  EXPECT_EQ(endings.waitFor(4), std::vector<std::string>(4, "gone"));
  closeAll(std::move(*got));
}

TEST(DialAll, DeclinedUpgradeNamesTheStreamAndKeepsTheCause) {
  WsPeer peer([](WsPeer::Stream&, const std::string&) {}, [](const std::string&) { return false; });
  auto ctx = net::Context::background()->withCancel();
  std::string url = peer.url() + "/ws?mode=download";
  // Without a dialer argument the real dial is used, and a null callback is accepted. Both streams
  // are declined, and the first is the one named.
  auto got = await(dialAll(ctx, url, 2, nullptr));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "WebSocket stream 1: dial " + quote(url) + ": bad handshake: 400 Bad Request");
  ctx->cancel();
}

TEST(WsDownload, CountsTextAndBinaryAndLosesOnlyTheOversizedStream) {
  Endings endings;
  Gate more;
  std::atomic<int> arrivals{0};
  WsPeer peer([&](WsPeer::Stream& ws, const std::string& target) {
    EXPECT_EQ(target, "/ws?mode=download");
    // Without fragmenting, each write goes out as one frame, however large.
    ws.auto_fragment(false);
    boost::system::error_code ec;
    // Whichever connection arrives first gets the oversized message, so the test does not depend
    // on stream numbers.
    if (++arrivals == 1) {
      ws.binary(true);
      // One byte over the limit; the other connections send a message of exactly the limit, which
      // must still count.
      std::string big(downloadMessageLimit + 1, 'x');
      ws.write(boost::asio::buffer(big), ec);
    } else {
      ws.binary(false);
      ws.write(boost::asio::buffer(std::string(1000, 't')), ec);
      ws.binary(true);
      ws.write(boost::asio::buffer(std::string(downloadMessageLimit, 'b')), ec);
      if (more.pass()) ws.write(boost::asio::buffer(std::string(5000, 'c')), ec);
    }
    endings.await(ws);
  });
  Connected connected;
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  auto got = await(wsDownload(scope, peer.url(), 3, connected.fn()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ByteCount bytes = *got;
  EXPECT_EQ(connected.sorted(), (std::vector<std::int64_t>{1, 2, 3}));

  // Two streams deliver 1000 bytes of text and one full-sized binary message each. The oversized
  // message adds nothing.
  const std::int64_t first = 2 * (1000 + static_cast<std::int64_t>(downloadMessageLimit));
  EXPECT_TRUE(eventually([&] { return bytes() == first; })) << bytes();
  // The oversized message ended its own stream...
  EXPECT_EQ(endings.waitFor(1).size(), 1u);
  // ...and the others go on.
  more.release();
  EXPECT_TRUE(eventually([&] { return bytes() == first + 2 * 5000; })) << bytes();
  ctx->cancel();
  auto seen = endings.waitFor(3);
  // The first ending belongs to the oversized stream, and its kind is left open. Only the other
  // two have to be plain drops.
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), "gone"), 2);
  EXPECT_EQ(bytes(), first + 2 * 5000);
}

TEST(WsUpload, CountsOnlyWhatTheServerReports) {
  Endings endings;
  Gate report;
  std::atomic<int> sessions{0};
  std::mutex mu;
  std::condition_variable cv;
  int firstMessages = 0;
  WsPeer peer([&](WsPeer::Stream& ws, const std::string& target) {
    EXPECT_EQ(target, "/ws?mode=upload");
    int me = ++sessions;
    beast::flat_buffer b;
    boost::system::error_code ec;
    std::int64_t got = 0;
    auto block = uploadPayload();
    for (int i = 0; i < 3 && !ec; ++i) {
      b.clear();
      ws.read(b, ec);
      if (ec) break;
      EXPECT_TRUE(ws.got_binary());
      EXPECT_EQ(b.size(), uploadMessageBytes);
      auto d = static_cast<const std::uint8_t*>(b.data().data());
      EXPECT_TRUE(std::equal(d, d + b.size(), block.begin()));
      got += static_cast<std::int64_t>(b.size());
      if (i == 0) {
        // Tells the test that this connection's first message has arrived, so that the zero count
        // it checks next means something.
        std::lock_guard lock(mu);
        ++firstMessages;
        cv.notify_all();
      }
    }
    if (!report.pass()) return;
    // A report replaces the one before; connection 2 reports its own figure.
    ws.text(true);
    // Added up instead of replaced, this report would leave each connection's figure one byte too
    // high.
    ws.write(boost::asio::buffer(std::string(R"({"b":1})")), ec);
    // Never more than arrived: a report above what was sent is clamped.
    std::string last = R"({"b":)" + std::to_string(me == 1 ? got : got - static_cast<std::int64_t>(uploadMessageBytes)) + "}";
    ws.write(boost::asio::buffer(last), ec);
    endings.await(ws);
  });
  Connected connected;
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  auto got = await(wsUpload(scope, peer.url(), 2, connected.fn()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ByteCount bytes = *got;
  EXPECT_EQ(connected.sorted(), (std::vector<std::int64_t>{1, 2}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return firstMessages == 2; }));
  }
  // Messages have reached the server, but nothing is counted before it says so.
  EXPECT_EQ(bytes(), 0);
  report.release();
  // Connection 1 reports all three messages and connection 2 one fewer than it got, which makes 3
  // + 2.
  const std::int64_t want = (3 + 2) * static_cast<std::int64_t>(uploadMessageBytes);
  EXPECT_TRUE(eventually([&] { return bytes() == want; })) << bytes();
  ctx->cancel();
  EXPECT_EQ(endings.waitFor(2), std::vector<std::string>(2, "gone"));
  EXPECT_EQ(bytes(), want);
}

}  // namespace
}  // namespace orvalent::client
