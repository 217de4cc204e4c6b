// What the client's own frame writer puts on the wire, read by a strict peer
// byte by byte after the upgrade.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <variant>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include "orvalent/net/websocket.hpp"
#include "support/await.hpp"
#include "support/http_peer.hpp"
#include "support/ws_peer.hpp"

namespace orvalent::net {
namespace {

using orvalent::testing::await;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::WsPeer;

struct Frame {
  bool fin = false;
  int opcode = 0;
  std::array<std::uint8_t, 4> key{};
  // The two fixed bytes, the extended length if there is one, and the 4-byte key: 6, 8 or 14.
  std::size_t headerBytes = 0;
  std::vector<std::uint8_t> payload;  // unmasked
};

// One client frame, or the reason it breaks the rules a server must enforce.
std::variant<Frame, std::string> readFrame(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  // Gives back n bytes even when the read fails, with those not received left at zero, so ec must
  // be looked at before the bytes are trusted. For n of 0 nothing is read and ec keeps the result
  // of the read before it, as for an empty payload after its key.
  auto take = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    if (n > 0) boost::asio::read(s, boost::asio::buffer(b), ec);
    return b;
  };
  auto head = take(2);
  // A failure on the first two bytes is the one reason that starts with "end". The sessions below
  // accept that prefix once the close has been seen and treat other reasons as a violation.
  if (ec) return std::string("end: ") + ec.message();
  Frame f;
  f.fin = head[0] & 0x80;
  f.opcode = head[0] & 0x0F;
  if (head[0] & 0x70) return std::string("reserved bits set");
  if (!(head[1] & 0x80)) return std::string("unmasked frame");
  std::uint64_t len = head[1] & 0x7F;
  f.headerBytes = 2;
  if (len == 126) {
    auto b = take(2);
    // Big-endian: the bytes 0x01 0x00 give 256. A length below 126 fits the second header byte, so
    // sending it in this form breaks the shortest-length rule.
    len = (std::uint64_t{b[0]} << 8) | b[1];
    f.headerBytes += 2;
    if (len < 126) return std::string("16-bit length for ") + std::to_string(len);
  } else if (len == 127) {
    auto b = take(8);
    len = 0;
    for (auto x : b) len = (len << 8) | x;
    f.headerBytes += 8;
    // 65535 still fits the 16-bit form, so 65536 is the first length allowed here. The top bit of
    // the 64-bit length must be zero.
    if (len <= 0xFFFF || (len >> 63)) return std::string("64-bit length for ") + std::to_string(len);
  }
  auto key = take(4);
  f.headerBytes += 4;
  std::copy(key.begin(), key.end(), f.key.begin());
  // Control frames are opcodes 8 and up. They carry at most 125 bytes and cannot be split over
  // several frames.
  if (f.opcode >= 8 && (len > 125 || !f.fin)) return std::string("bad control frame");
  f.payload = take(len);
  if (ec) return std::string("cut short: ") + ec.message();
  // The key repeats every four bytes and starts afresh with each frame: payload byte 5 is unmasked
  // with key byte 1.
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i & 3];
  return f;
}

// Sends one final, unmasked frame. The size goes into the single length byte, so the payload must
// stay at 125 bytes or less; use serverFrame for longer ones. A write error is dropped here.
void sendServerFrame(boost::asio::ip::tcp::socket& s, int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(payload.size());
  f += payload;
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(f), ec);
}

// Reads and discards messages until a read fails. It holds its own copy of the pointer because it
// runs detached and may outlast the coroutine that started it.
Task<void> readAll(WebSocketPtr ws) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed);

// Streams 256 KiB messages while reading, until a write fails; its error.
Task<std::string> streamUntilClosed(std::string url) {
  auto dialed = co_await WebSocket::dial(Context::background(), url);
  if (!dialed) co_return dialed.error().message();
  WebSocketPtr ws = std::move(*dialed);
  // Beast answers the pings and the close while this reads.
  asio::co_spawn(ws->executor(), readAll(ws), asio::detached);
  auto data = pattern(262144, 1);
  for (;;) {
    auto w = co_await ws->write(data, true);
    if (!w) co_return w.error().message();
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // The i >> 8 term keeps the bytes from simply repeating every 256, so a payload displaced by a
  // whole block does not match. With seed 1, byte 0 is 1 and byte 256 is 2.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

TEST(WebSocketFrames, MaskedFreshlyWithTheShortestLengthAtEveryBoundary) {
  struct Case {
    std::size_t size;
    bool binary;
    std::size_t header;  // with the 4-byte key
  };
  // The sizes lie on both sides of each change in length encoding. The header is 2 + 4 bytes up to
  // 125, 2 + 2 + 4 up to 65535, and 2 + 8 + 4 from 65536 on.
  const std::vector<Case> cases{{0, true, 6},      {1, false, 6},      {125, true, 6},
                                {126, true, 8},    {65535, false, 8},  {65536, true, 14},
                                {65537, true, 14}, {300001, true, 14}, {7, true, 6}};
  std::vector<std::variant<Frame, std::string>> got;
  Expected<void> sent;
  {
    WsPeer peer([&](WsPeer::Stream& ws, const std::string&) {
      for (std::size_t i = 0; i < cases.size(); ++i) got.push_back(readFrame(ws.next_layer()));
      sendServerFrame(ws.next_layer(), 0x1, "read");
    });
    // The lambda is a temporary that lives to the end of this statement. That is long enough for
    // the coroutine to use its captures, since await returns only with the coroutine's result.
    sent = await([&]() -> Task<Expected<void>> {
    auto ws = co_await WebSocket::dial(Context::background(), peer.url() + "/ws?mode=upload");
    if (!ws) co_return std::unexpected(ws.error());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto data = pattern(cases[i].size, static_cast<std::uint8_t>(i));
      ORV_CO_TRY(co_await (*ws)->write(data, cases[i].binary));
    }
    // Until the peer has read it all: closing resets the connection.
    auto done = co_await (*ws)->read();
    if (!done) co_return std::unexpected(done.error());
    co_return Expected<void>{};
  }());
  }  // the peer's session has ended
  // The peer's session fills got, so it is examined only after the block above has destroyed the
  // peer.
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(got.size(), cases.size());
  std::set<std::array<std::uint8_t, 4>> keys;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<Frame>(got[i])) << cases[i].size << ": " << std::get<std::string>(got[i]);
    const auto& f = std::get<Frame>(got[i]);
    EXPECT_TRUE(f.fin) << cases[i].size;
    EXPECT_EQ(f.opcode, cases[i].binary ? 2 : 1) << cases[i].size;
    EXPECT_EQ(f.headerBytes, cases[i].header) << cases[i].size;
    EXPECT_TRUE(f.payload == pattern(cases[i].size, static_cast<std::uint8_t>(i))) << cases[i].size;
    // Equal keys collapse in the set, so the nine frames leave nine entries only if no two keys
    // match.
    keys.insert(f.key);
  }
  EXPECT_EQ(keys.size(), cases.size()) << "a mask key came twice";
}

// The peer pings while the client streams, then closes: the pongs come
// between whole frames, and nothing follows the client's close.
TEST(WebSocketFrames, PongsAndTheCloseReplyGoBetweenWholeFrames) {
  constexpr int pings = 40;
  struct Seen {
    int dataFrames = 0;
    std::vector<std::string> pongs;
    bool closeReply = false;
    std::optional<std::string> violation;
  } seen;
  std::string ended;
  std::promise<void> peerDone;
  auto expected = pattern(262144, 1);
  {
  WsPeer peer([&](WsPeer::Stream& ws, const std::string&) {
    auto& s = ws.next_layer();
    int sent = 0;
    // A broken rule ends the connection, so the client's writes fail at once.
    struct Done {
      std::promise<void>& p;
      boost::asio::ip::tcp::socket& s;
      // Runs on every way out of the session, so the test's wait for peerDone ends after a
      // violation as well as after a proper close. The error code keeps a shutdown of an already
      // closed socket from throwing out of the destructor.
      ~Done() {
        boost::system::error_code ec;
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        p.set_value();
      }
    } done{peerDone, s};
    for (;;) {
      auto r = readFrame(s);
      if (auto* why = std::get_if<std::string>(&r)) {
        // The stream may end only between frames and only after the client's close. An earlier
        // end, a frame cut short or a malformed one is recorded.
        if (!seen.closeReply || !why->starts_with("end")) seen.violation = *why;
        return;
      }
      auto& f = std::get<Frame>(r);
      if (seen.closeReply) {
        seen.violation = "a frame after the close";
        return;
      }
      if (f.opcode == 2) {
        ++seen.dataFrames;
        // A write the socket took in part goes on with the mask at the right offset.
        if (f.payload != expected) seen.violation = "a data frame of other bytes, " + std::to_string(f.payload.size());
        // Each data frame sets off one ping until 40 have been sent, so the pings reach the client
        // while it is still streaming. The number in the text lets the test check the order of the
        // pongs.
        if (sent < pings) sendServerFrame(s, 0x9, "ping " + std::to_string(sent++));
      } else if (f.opcode == 0xA) {
        seen.pongs.emplace_back(f.payload.begin(), f.payload.end());
        // The last pong sets off the close. Its payload 0x03E8 is 1000, the status for a normal
        // closure.
        if (seen.pongs.size() == static_cast<std::size_t>(pings)) sendServerFrame(s, 0x8, std::string("\x03\xe8", 2));
      } else if (f.opcode == 0x8) {
        seen.closeReply = true;
        // Closes only the sending side. The loop keeps reading, so a frame sent after the close is
        // still noticed.
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      } else {
        seen.violation = "opcode " + std::to_string(f.opcode);
        return;
      }
    }
  });
  ended = await(streamUntilClosed(peer.url() + "/ws?mode=upload"));
  // The client's side of the close goes on after its last write.
  ASSERT_EQ(peerDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }  // the peer's session has ended
  // The streamed text is evaluated only when the expectation fails, so the optional is
  // dereferenced only when it holds a value.
  EXPECT_FALSE(seen.violation) << *seen.violation;
  ASSERT_EQ(seen.pongs.size(), static_cast<std::size_t>(pings));
  for (int i = 0; i < pings; ++i) EXPECT_EQ(seen.pongs[i], "ping " + std::to_string(i));
  EXPECT_TRUE(seen.closeReply);
  // Each ping was sent in answer to a data frame, so there cannot be fewer data frames than pings.
  EXPECT_GE(seen.dataFrames, pings);
  EXPECT_EQ(ended, "websocket: close received");
}


// A server's frame of any length, masked only to break the rules.
std::string serverFrame(int opcode, const std::string& payload, bool fin = true, bool masked = false) {
  // With fin false the message stays open, to be continued by a frame of opcode 0.
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char m = masked ? '\x80' : '\0';
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Eight bytes, highest first: 300000 goes out as 00 00 00 00 00 04 93 E0.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  }
  // The mask bit announces a 4-byte key between the header and the payload.
  if (masked) f += std::string(4, '\0');
  return f + payload;
}

struct Skipped {
  std::uint64_t bytes = 0;
  // The message of the error that stopped the skipping, prefixed with "dial: " if no connection
  // was made.
  std::string ended;
  bool tooLarge = false;
};

Task<Skipped> skipAll(std::string url, std::size_t limit) {
  Skipped s;
  auto dialed = co_await WebSocket::dial(Context::background(), url);
  if (!dialed) {
    s.ended = "dial: " + dialed.error().message();
    co_return s;
  }
  WebSocketPtr ws = std::move(*dialed);
  ws->setReadLimit(limit);
  for (;;) {
    auto n = co_await ws->skipSome();
    if (!n) {
      s.ended = n.error().message();
      s.tooLarge = n.error().is(Error::Kind::tooLarge);
      break;
    }
    // A successful call has to make progress. This is EXPECT because a failing ASSERT uses a plain
    // return, which a coroutine may not contain.
    EXPECT_GT(*n, 0u);
    s.bytes += *n;
  }
  co_return s;
}

// Skipped messages are counted to the byte, from the frames that came with
// the upgrade's answer on; pings and the close are answered, and a server
// that breaks the rules is told why.
TEST(WebSocketFrames, SkippedPayloadIsCountedAndEveryControlFrameAnswered) {
  struct Case {
    const char* name;
    std::string frames;  // after the upgrade, in the same write
    std::size_t limit;
    std::uint64_t bytes;
    // The status the client's own close frame must carry.
    std::uint16_t closeCode;
    // Null where the wording of the client's error is not compared.
    const char* ended;
  };
  std::string data;
  std::uint64_t dataBytes = 0;
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 300000}) {
    data += serverFrame(2, std::string(n, 'd'));
    dataBytes += n;
  }
  // One text message in two frames, split inside a two-byte character, with a ping in between. It
  // adds 3 + 4 = 7 bytes; the ping's payload does not count. The literal is broken before "e"
  // because the escape \x9F would otherwise take in that letter as another hex digit.
  data += serverFrame(1, "gr\xC3", false) + serverFrame(9, "between") + serverFrame(0, "\xBC\xC3\x9F" "e");
  dataBytes += 7;
  // The first limit equals the largest message, 300000, so a message of exactly the limit must
  // pass. In the other two cases only "ok" counts, 2 bytes: nothing of the masked frame or of the
  // 1001-byte message may be added.
  const std::vector<Case> cases = {
      {"data, then the close", data + serverFrame(9, "last ping") + serverFrame(8, std::string("\x03\xe8" "bye", 5)),
       300000, dataBytes, 1000, "websocket: close received"},
      {"a masked frame", serverFrame(2, "ok") + serverFrame(2, "x", true, true), 1000, 2, 1002, nullptr},
      {"a message over the limit", serverFrame(2, "ok") + serverFrame(2, std::string(1001, 'b')), 1000, 2, 1009,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pongs;
    std::optional<std::uint16_t> closeCode;
    std::optional<std::string> violation;
    Skipped got;
    {
      HttpPeer peer([](const PeerRequest&) { return PeerReply{}; });
      peer.takeOver = [&](const PeerRequest& r, boost::asio::ip::tcp::socket& s) {
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        // The accept value is derived from the key the client sent; a client must refuse an
        // upgrade whose value does not match.
        boost::beast::websocket::detail::make_sec_ws_accept(accept, r.headers.at("sec-websocket-key"));
        std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n" + c.frames;
        boost::system::error_code ec;
        // The answer and the frames go out in one write, so the client's handshake read may
        // already pull in frame bytes. Those must be counted too.
        boost::asio::write(s, boost::asio::buffer(out), ec);
        for (;;) {
          auto f = readFrame(s);
          if (auto* why = std::get_if<std::string>(&f)) {
            if (!closeCode || !why->starts_with("end")) violation = *why;
            break;
          }
          auto& frame = std::get<Frame>(f);
          if (closeCode) {
            violation = "a frame after the close";
          } else if (frame.opcode == 0xA) {
            pongs.emplace_back(frame.payload.begin(), frame.payload.end());
          } else if (frame.opcode == 0x8 && frame.payload.size() == 2) {
            // Network byte order: 0x03 0xEA gives 1002.
            closeCode = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
            s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
          } else {
            violation = "opcode " + std::to_string(frame.opcode) + " of " + std::to_string(frame.payload.size());
            break;
          }
        }
        return true;
      };
      got = await(skipAll("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws?mode=download", c.limit));
    }  // the peer's session has ended
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_FALSE(violation) << *violation;
    EXPECT_EQ(closeCode, std::optional<std::uint16_t>(c.closeCode));
    if (c.ended) {
      EXPECT_EQ(got.ended, c.ended);
    }
    EXPECT_EQ(got.tooLarge, c.closeCode == 1009) << got.ended;
    // Only the latest ping of those read at once needs its pong.
    if (c.closeCode == 1000) {
      ASSERT_FALSE(pongs.empty());
      EXPECT_EQ(pongs.back(), "last ping");
    }
  }
}

}  // namespace
}  // namespace orvalent::net
