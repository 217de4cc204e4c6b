#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <atomic>
#include <array>
#include <thread>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/http_streams.hpp"
#include "orvalent/client/payload.hpp"
#include "orvalent/net/delivered.hpp"
#include "support/await.hpp"
#include "support/http_peer.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::reply;
using Clock = std::chrono::steady_clock;

// Bounded wait for a state that no event announces.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A peer that answers request k (from 1) with answer(k) and remembers every
// request; refuse(k) drops the connection without reading the body or answering.
struct ScriptedPeer {
  std::function<PeerReply(std::size_t k)> answer;
  std::function<bool(std::size_t k)> refuse = [](std::size_t) { return false; };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerRequest> seen;
  std::vector<Clock::time_point> times;
  HttpPeer peer{[this](const PeerRequest& r) { return answer(note(r)); }};

  ScriptedPeer(std::function<PeerReply(std::size_t)> a) : answer(std::move(a)) {
    peer.takeOver = [this](const PeerRequest& r, boost::asio::ip::tcp::socket&) {
      std::size_t k;
      {
        std::lock_guard lock(mu);
        k = seen.size() + 1;
      }
      if (!refuse(k)) return false;
      note(r);
      return true;
    };
  }
  std::size_t note(const PeerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    times.push_back(Clock::now());
    cv.notify_all();
    return seen.size();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  }
};

PeerReply stall() { return PeerReply{.stall = true}; }

TEST(HttpDownload, CountsEveryBodyByteOfEveryAnswer) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
  ScriptedPeer p([&](std::size_t k) -> PeerReply {
    switch (k) {
      case 1: return reply(200, std::string(300000, 'a'));  // more than one read buffer
      case 2: return reply(500, "nope");                     // error statuses count too
      case 3: return PeerReply{.raw = head + std::string(4000, 'b'), .close = true};  // cut short
      case 4: return PeerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"};
      default: return stall();
    }
  });
  auto client = newTestClient();
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  ByteCount bytes = httpDownload(*scope, client, p.peer.url(), 1);

  // The fifth request only goes out once the fourth body has been read.
  ASSERT_TRUE(p.waitFor(5));
  EXPECT_EQ(bytes(), 300000 + 4 + 4000 + 5);
  {
    std::lock_guard lock(p.mu);
    std::regex target("/api/download\\?bytes=1073741824&r=[0-9a-z]{1,13}");
    for (const auto& r : p.seen) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_TRUE(std::regex_match(r.target, target)) << r.target;
      EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
    }
    EXPECT_NE(p.seen[0].target, p.seen[1].target);  // a fresh nonce each time
  }
  // Ending the scope abandons the stalled request and returns once the task has.
  orvalent::testing::await(scope->end());
  EXPECT_EQ(scope->running(), 0u);
  EXPECT_EQ(client.use_count(), 1);
}

TEST(HttpStreams, RetryAfterAPauseWhenNoAnswerComes) {
  for (std::string dir : {"down", "up"}) {
    SCOPED_TRACE(dir);
    ScriptedPeer p([](std::size_t) { return stall(); });
    p.refuse = [](std::size_t k) { return k <= 2; };
    auto client = newTestClient();
    auto ctx = net::Context::background()->withCancel();
    auto scope = net::TaskScope::make(ctx);
    ByteCount bytes = dir == "down" ? httpDownload(*scope, client, p.peer.url(), 1)
                                    : httpUpload(*scope, client, p.peer.url(), 1);
    ASSERT_TRUE(p.waitFor(3));
    {
      std::lock_guard lock(p.mu);
      for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(p.times[i] - p.times[i - 1], retryPause) << i;
    }
    if (dir == "down") {
      EXPECT_EQ(bytes(), 0);
    }
    ctx->cancel();
    EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
  }
}

TEST(HttpUpload, SendsTheBlockAndCountsWhatThePeerAcknowledged) {
  ScriptedPeer p([](std::size_t k) { return k == 1 ? reply(500, "nope") : stall(); });
  auto client = newTestClient();
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  ByteCount bytes = httpUpload(*scope, client, p.peer.url(), 1);

  // The peer sees a request only once its whole body has arrived.
  ASSERT_TRUE(p.waitFor(2));
  // The second body is unanswered: its count is the acknowledgements, which may trail a moment.
  EXPECT_TRUE(eventually([&] { return bytes() == 2 * uploadRequestBytes; })) << bytes();
  {
    std::lock_guard lock(p.mu);
    auto block = uploadPayload();
    std::regex target("/api/upload\\?r=[0-9a-z]{1,13}");
    for (const auto& r : p.seen) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_TRUE(std::regex_match(r.target, target)) << r.target;
      EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
      EXPECT_EQ(r.headers.at("content-length"), "67108864");
      EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
      EXPECT_EQ(r.bodySize, static_cast<std::size_t>(uploadRequestBytes));
      ASSERT_EQ(r.body.size(), block.size());
      EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const std::uint8_t*>(r.body.data())));
    }
  }
  ctx->cancel();
  EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
}

TEST(HttpStreams, EveryStreamWorksOnAConnectionOfItsOwn) {
  ScriptedPeer p([](std::size_t) { return stall(); });
  auto client = newTestClient();
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  ByteCount bytes = httpDownload(*scope, client, p.peer.url(), 8);
  ASSERT_TRUE(p.waitFor(8));
  EXPECT_EQ(p.peer.connections(), 8u);
  ctx->cancel();
  EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
}

// Whether this system tells how much of a connection's output was acknowledged.
bool systemCountsAcknowledged() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket a(ioc);
  a.connect(acceptor.local_endpoint());
  return net::acknowledgedBytes(static_cast<net::NativeSocket>(a.native_handle())).has_value();
}

TEST(HttpUpload, CountsWhatASlowPeerReceivedNotWhatWasWritten) {
  if (!systemCountsAcknowledged()) {
    GTEST_SKIP() << "this system does not say what a connection's peer acknowledged; uploads count what was written";
  }
  // A peer that reads about 1 MiB/s through a small receive buffer: what the
  // client's send buffer holds on top of that is not delivered.
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> stop{false};
  HttpPeer peer([](const PeerRequest&) { return reply(200, ""); });
  peer.takeOver = [&](const PeerRequest&, boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(boost::asio::socket_base::receive_buffer_size(65536), ec);
    std::array<char, 16384> buf;
    while (!stop) {
      std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      received += static_cast<std::int64_t>(n);
      std::this_thread::sleep_for(15ms);  // the peer's pace, not a wait for anything
    }
    return true;
  };
  auto client = newTestClient();
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  ByteCount bytes = httpUpload(*scope, client, peer.url(), 1);

  // Beyond the peer's receive buffer and what its read loop took before it
  // counted, nothing the peer has not received may be counted.
  constexpr std::int64_t slack = 384 * 1024;
  std::int64_t counted = 0, got = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);  // samples over time, as a phase takes them
    counted = bytes();
    got = received.load();
    EXPECT_LE(counted, got + slack) << "sample " << i;
  }
  EXPECT_GT(got, 512 * 1024) << "the peer took too little to tell";
  EXPECT_GE(counted, got - slack);
  stop = true;
  ctx->cancel();
  orvalent::testing::await(scope->end());
  EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
}

}  // namespace
}  // namespace orvalent::client
