/*
 * Runs the client's WebSocket against a Beast peer in the same process: echo, reading in pieces,
 * the message limit, a declined upgrade, cancellation and round-trip timing. The tests drive the
 * client's coroutines from blocking code through await, or through spawn where the test has to act
 * while the coroutine is still running. Errors travel back as Expected values, so the tests
 * compare their messages or kinds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "orvalent/net/websocket.hpp"
#include "support/ws_peer.hpp"
#include "support/await.hpp"

namespace orvalent::net {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;

using orvalent::testing::await;

// A view, not a copy, so the string must outlive its use. A string built from a literal in the
// argument lasts until the awaited write has finished.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WebSocket, EchoesTextAndBinaryMessages) {
  WsPeer peer(testing::echoSession);
  auto out = await([&]() -> Task<Expected<std::vector<std::pair<bool, std::string>>>> {
    auto ws = co_await WebSocket::dial(Context::background(), peer.url() + "/ws?mode=echo");
    if (!ws) co_return std::unexpected(ws.error());
    std::vector<std::pair<bool, std::string>> got;
    for (auto [text, binary] : {std::pair{"p", false}, std::pair{"\x01\x02\x03", true}}) {
      ORV_CO_TRY(co_await (*ws)->write(bytes(text), binary));
      auto m = co_await (*ws)->read();
      if (!m) co_return std::unexpected(m.error());
      got.emplace_back(m->binary, std::string(m->data.begin(), m->data.end()));
    }
    co_return got;
  }());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, (std::vector<std::pair<bool, std::string>>{{false, "p"}, {true, "\x01\x02\x03"}}));
}

TEST(WebSocket, ReadsInPiecesAndEnforcesTheMessageLimit) {
  WsPeer peer([](WsPeer::Stream& ws, const std::string&) {
    ws.binary(true);
    std::string big(100000, 'x');
    boost::system::error_code ec;
    // Two equal messages: the client reads the first under a limit of 150000 and the second under
    // 50000, so only the second is too big.
    ws.write(boost::asio::buffer(big), ec);
    ws.write(boost::asio::buffer(big), ec);
    boost::beast::flat_buffer b;
    ws.read(b, ec);  // wait for the client to go away
  });
  auto out = await([&]() -> Task<Expected<std::pair<std::size_t, std::string>>> {
    auto ws = co_await WebSocket::dial(Context::background(), peer.url() + "/ws?mode=download");
    if (!ws) co_return std::unexpected(ws.error());
    (*ws)->setReadLimit(150000);
    std::vector<std::uint8_t> buf(16384);
    std::size_t total = 0;
    for (;;) {
      // The buffer is smaller than the message: 100000 bytes need at least seven reads of up to
      // 16384.
      auto p = co_await (*ws)->readSome(buf);
      if (!p) co_return std::unexpected(p.error());
      total += p->bytes;
      if (p->messageDone) break;
    }
    (*ws)->setReadLimit(50000);
    auto second = co_await (*ws)->read();
    // The second read is meant to fail, so its message is returned as a value; returned as an
    // error it would look like a failure of the earlier steps.
    co_return std::pair{total, second ? std::string("read") : second.error().message()};
  }());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->first, 100000u);
  EXPECT_EQ(out->second, "websocket: message too big");
}

TEST(WebSocket, DeclinedUpgradeAndCancellation) {
  WsPeer peer(testing::echoSession, [](const std::string& target) { return target == "/ws?mode=echo"; });
  auto declined = await(WebSocket::dial(Context::background(), peer.url() + "/ws?mode=nope"));
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().message(), "dial \"" + peer.url() + "/ws?mode=nope\": bad handshake: 400 Bad Request");

  // Ending the context closes an open connection: a pending read ends at once.
  auto ctx = Context::background()->withCancel();
  // Set once the dial has succeeded, so that the cancellation meets an open connection and not the
  // handshake.
  std::promise<void> reading;
  // Named: the coroutine reads its captures through the lambda after spawn returns.
  auto readOne = [&]() -> Task<Expected<WsMessage>> {
    auto ws = co_await WebSocket::dial(ctx, peer.url() + "/ws?mode=echo");
    if (!ws) co_return std::unexpected(ws.error());
    reading.set_value();
    co_return co_await (*ws)->read();
  };
  auto pending = spawn(readOne());
  reading.get_future().wait();
  ctx->cancel();
  // A bounded wait, because get() alone would block without limit if the read ignored the
  // cancellation.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Error::Kind::canceled)) << r.error().message();
}

TEST(WebSocket, RoundTripSpansThePeersDelay) {
  constexpr auto pause = 30ms;
  WsPeer peer([&](WsPeer::Stream& ws, const std::string&) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      std::this_thread::sleep_for(pause);  // the delay under test, not a wait for anything
      ws.text(true);
      ws.write(buf.data(), ec);
      // Reads append to the buffer, so without this the next answer would repeat the earlier
      // probe.
      buf.clear();
      if (ec) return;
    }
  });
  auto ws = await(WebSocket::dial(Context::background(), peer.url() + "/echo"));
  ASSERT_TRUE(ws) << ws.error().message();
  static constexpr std::uint8_t probe[] = {'p'};
  for (int i = 0; i < 3; ++i) {
    auto before = std::chrono::steady_clock::now();
    auto rtt = await((*ws)->roundTrip(probe, false));
    auto span = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(rtt) << rtt.error().message();
    // The peer sleeps between reading the probe and answering it, so a shorter time cannot have
    // spanned the whole exchange.
    EXPECT_GE(*rtt, pause) << i;
    // Within the call, so nothing of an earlier probe counts; how late a busy
    // machine wakes the peer is no fault.
    EXPECT_LE(*rtt, span) << i;
  }
}

}  // namespace
}  // namespace orvalent::net
