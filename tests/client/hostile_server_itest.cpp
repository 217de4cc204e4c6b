// The client against servers that misbehave on purpose: each case says what
// the server does, and the client must fail cleanly, in time, or clamp what it
// was told.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/http_streams.hpp"
#include "orvalent/client/pinger.hpp"
#include "orvalent/client/server_info.hpp"
#include "orvalent/client/store.hpp"
#include "orvalent/client/transfer.hpp"
#include "orvalent/client/ws_streams.hpp"
#include "orvalent/net/websocket.hpp"
#include "support/http_peer.hpp"
#include "support/ws_peer.hpp"
#include "support/await.hpp"
#include "support/results.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::reply;
using Clock = std::chrono::steady_clock;

using orvalent::testing::await;

// The caller writes the whole answer, status line and headers included, so the framing can promise
// more than is sent, such as Content-Length: 100 before two bytes of body.
PeerReply raw(std::string bytes, bool stall = false) {
  PeerReply r;
  r.raw = std::move(bytes);
  r.stall = stall;
  return r;
}

// Builds a chunked answer that stays unfinished: no zero-size chunk closes it, so the client
// cannot take the body as complete. head must end with its own line break, because the next header
// is appended directly. The total is rounded up to whole 64 KiB pieces; 6 << 20 gives 96 of them.
std::string chunked(const std::string& head, std::size_t total) {
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  std::string piece(1 << 16, 'x');
  char size[16];
  // Chunk sizes are hexadecimal, so 65536 becomes 10000; with the line break and the terminator
  // that takes 8 of the 16 bytes.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (std::size_t n = 0; n < total; n += piece.size()) out += size + piece + "\r\n";
  return out;
}

results::Result sample() { return orvalent::testing::minimalResult(); }

// What the client makes of one misbehaving server answer.
struct AnswerCase {
  std::string name;
  std::function<PeerReply(const PeerRequest&)> server;
  std::function<void(const std::string& url)> check;
};

// The answer's head arrived: the probe is a sample, whatever its body does.
void pingCounts(const std::string& url) {
  auto probe = httpPinger(url, newTestClient());
  auto took = await(probe(net::Context::background()->withTimeout(20s)));
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_GE(took->count(), 0);
}

std::vector<AnswerCase> answerCases() {
  auto infoFails = [](std::string want, Error::Kind kind) {
    // want and kind are captured by copy, because the check runs long after the call that received
    // them has returned.
    return [want, kind](const std::string& url) {
      auto info = await(fetchInfo(net::Context::background()->withTimeout(20s), url));
      ASSERT_FALSE(info);
      EXPECT_NE(info.error().message().find(want), std::string::npos) << info.error().message();
      EXPECT_TRUE(info.error().is(kind)) << info.error().message();
    };
  };
  return {
      {"NestedInformation",
       [](const PeerRequest&) {
         // About 600 kB in all, well below the 4 MiB answer limit, so it is the nesting limit that
         // has to stop this one.
         return reply(200, R"({"udpPort":)" + std::string(300000, '[') + std::string(300000, ']') + "}");
       },
       infoFails("nesting deeper than 64 levels", Error::Kind::protocol)},
      {"EndlessInformation",
       [](const PeerRequest&) { return raw(chunked("HTTP/1.1 200 OK\r\n", 6 << 20), true); },
       infoFails("answer longer than 4 MiB", Error::Kind::tooLarge)},
      {"EndlessChunkLine",
       [](const PeerRequest&) {
         // The chunk's size line starts an extension after the semicolon and never reaches its
         // line break. At 3 MiB it stays below the 4 MiB answer limit, so a bound on the line
         // itself must refuse it.
         return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(3 << 20, 'a'), true);
       },
       infoFails("Get ", Error::Kind::tooLarge)},
      {"OversizedHistory",
       [](const PeerRequest&) { return raw(chunked("HTTP/1.1 200 OK\r\n", 6 << 20), true); },
       [](const std::string& url) {
         auto h = await(history(net::Context::background()->withTimeout(20s), url, "abcdefabcdef0123"));
         ASSERT_FALSE(h);
         EXPECT_NE(h.error().message().find("answer longer than 4 MiB"), std::string::npos);
         EXPECT_TRUE(h.error().is(Error::Kind::tooLarge));
       }},
      {"SaveAnswerWithTrailingText",
       [](const PeerRequest&) { return reply(201, R"({"id":"abcdefghij"} and more)"); },
       [](const std::string& url) {
         auto id = await(saveResult(net::Context::background()->withTimeout(20s), url, "", sample()));
         // Text after the JSON object does not spoil the save: the id is taken from the object and
         // the rest is ignored.
         ASSERT_TRUE(id) << id.error().message();
         EXPECT_EQ(id->id, "abcdefghij");
       }},
      {"ErrorBodyCutShort",
       [](const PeerRequest&) {
         // Only 20 of the promised 100 bytes arrive before the connection closes. The check wants
         // those 20 as the error message, not a complaint about the short body.
         PeerReply r = raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nthe store is on fire");
         r.close = true;
         return r;
       },
       [](const std::string& url) {
         auto id = await(saveResult(net::Context::background()->withTimeout(20s), url, "", sample()));
         ASSERT_FALSE(id);
         EXPECT_EQ(id.error().message(), "server: the store is on fire");
       }},
      {"PingBodyCutShort",
       [](const PeerRequest&) {
         PeerReply r = raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npo");
         r.close = true;
         return r;
       },
       pingCounts},
      {"EndlessPingBody",
       [](const PeerRequest&) { return raw(chunked("HTTP/1.1 200 OK\r\n", 6 << 20), true); },
       pingCounts},
  };
}

class MisbehavingAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(MisbehavingAnswer, FailsCleanlyOrReadsWhatCounts) {
  HttpPeer peer(GetParam().server);
  GetParam().check(peer.url());
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingAnswer, ::testing::ValuesIn(answerCases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return i.param.name; });

TEST(MisbehavingWebSocket, AnUpgradeNeverAnsweredTimesOutAndSaysWhere) {
  HttpPeer peer([](const PeerRequest&) { return raw("", true); });
  std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws?mode=download";
  auto t0 = Clock::now();
  // The context carries no deadline from this test, so the 1 s passed here is the limit under
  // test. The 10 s bound below only leaves room for a slow machine.
  auto ws = await(net::WebSocket::dial(net::Context::background(), url, 1s));
  ASSERT_FALSE(ws);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(ws.error().message(), "dial " + quote(url) + ": timed out after 1 s waiting for the WebSocket upgrade");
  EXPECT_TRUE(ws.error().is(Error::Kind::deadlineExceeded));
}

TEST(MisbehavingWebSocket, NextWhileDiallingEndsThePhaseAtOnce) {
  // The upgrade is never answered; the person presses Next meanwhile.
  auto finish = net::Signal::make();
  // finish is captured by value, so the handler shares ownership of the signal. With two streams
  // it can run twice, and a second raise must do no harm.
  HttpPeer peer([finish](const PeerRequest&) {
    // Raising from inside the handler proves that an upgrade request has already reached the peer,
    // so Next falls in the middle of dialling without any sleep.
    finish->raise();
    return raw("", true);
  });
  Settings s;
  s.server = "http://127.0.0.1:" + std::to_string(peer.port());
  s.down = true;
  s.proto = Proto::ws;
  s.streams = 2;
  ASSERT_TRUE(s.normalize());
  std::vector<std::string> done;
  Hooks hooks;
  hooks.transferDone = [&](Direction d, const results::Transfer&) { done.push_back(std::string(toText(d))); };
  auto t0 = Clock::now();
  auto r = await(transfer(net::Context::background(), finish, nullptr, Direction::down, 0s, nullptr, s, hooks));
  EXPECT_LT(Clock::now() - t0, 5s);
  // Ending early is a result, not an error: the rate is 0 and transferDone still reports the
  // direction, exactly once.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mbps, 0);
  EXPECT_EQ(done, std::vector<std::string>{"down"});
}

TEST(MisbehavingWebSocket, UploadReportsAreClampedToWhatWasSent) {
  // The server reports a negative count, then far more than could have arrived.
  testing::WsPeer peer([](testing::WsPeer::Stream& ws, const std::string&) {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    // Waits for a first message, so that some bytes have really been sent before the reports claim
    // anything.
    ws.read(b, ec);
    ws.text(true);
    for (const char* report : {R"({"b":-5})", R"({"b":1000000000000000})"}) {
      ws.write(boost::asio::buffer(std::string(report)), ec);
    }
    // Keeps draining the upload until the connection fails or closes; without this the stream
    // would end right after the reports.
    while (!ec) {
      b.clear();
      ws.read(b, ec);
    }
  });
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  auto count = await(wsUpload(scope, peer.url(), 1, nullptr));
  ASSERT_TRUE(count) << count.error().message();
  auto t0 = Clock::now();
  // Polls until the count leaves 0. A correctly clamped -5 keeps the loop going until the second
  // report; one that leaked through would end it with a negative count, which the check for more
  // than 0 catches.
  std::int64_t seen = 0;
  while ((seen = (*count)()) == 0 && Clock::now() - t0 < 10s) std::this_thread::yield();
  ctx->cancel();
  EXPECT_GT(seen, 0);
  // At most what the client handed out: a few messages of 256 KiB, never 10^15.
  EXPECT_LE(seen, std::int64_t{1} << 30);
}

TEST(MisbehavingUpload, AnEarlyRefusalIsReadAndAskedAgainOnlyAfterAPause) {
  // Refused on the head, answered and closed while the body is on its way.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> times;
  // Declared after mu, cv and times, which takeOver holds by reference, so the peer is destroyed
  // before them. takeOver returns true for every request, so the 200 given here is not what the
  // client gets.
  HttpPeer peer([](const PeerRequest&) { return reply(200, "{}"); });
  peer.takeOver = [&](const PeerRequest&, boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno")), ec);
    // The peer's handler records the times while the test waits on them, so both sides hold mu.
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
    cv.notify_all();
    return true;
  };
  auto ctx = net::Context::background()->withCancel();
  auto scope = net::TaskScope::make(ctx);
  auto bytes = httpUpload(*scope, newTestClient(), peer.url(), 1);
  std::unique_lock lock(mu);
  // Three requests give the two gaps compared below. Only a lower bound is checked there, so a
  // slow machine cannot fail it.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return times.size() >= 3; }));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(times[i] - times[i - 1], retryPause) << i;
  // Released before cancelling: a further request may be waiting for mu in takeOver, and it could
  // not finish while the test held the lock.
  lock.unlock();
  ctx->cancel();
}

}  // namespace
}  // namespace orvalent::client
