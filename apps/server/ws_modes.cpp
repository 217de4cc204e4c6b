#include "ws_modes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvalent/base/random.hpp"
#include "orvalent/base/ws_frame_writer.hpp"
#include "orvalent/base/ws_frames.hpp"

namespace orvalent::server {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t blockSize = 1 << 20;  // a WebSocket download message: the whole random block
constexpr std::size_t echoLimit = 64 * 1024;
constexpr auto reportPeriod = 50ms;         // upload totals

// What the reader and the writer of a connection whose frames the server
// reads and writes itself share; all run on the connection's loop, one thread.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : wake(ex) {}
  std::uint64_t total = 0;
  std::optional<std::string> pong;   // the latest ping's payload: earlier ones need no answer
  bool keepAlivePing = false;
  std::optional<std::string> close;  // the close frame's payload, sent last
  bool closeSent = false;
  bool readerDone = false;
  bool heard = false;  // bytes came since the idle check last looked
  asio::steady_timer wake;  // cancelled when the writer has something to send
  // An echo's frames not yet written, and whether the writer is writing some.
  std::string out;
  bool writing = false;
};

template <class Stream>
void closeSocket(Stream& s) {
  beast::error_code ignored;
  beast::get_lowest_layer(s).socket().close(ignored);
}

std::string closePayload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Whether the reading ends here: on the peer's close or a fault, with the
// close frame to send. The reply carries the peer's code back, without its reason.
bool closing(const FrameReader& frames, FrameReader::Got got, Link& u) {
  if (got == FrameReader::Got::close) {
    auto c = frames.control();
    u.close.emplace(reinterpret_cast<const char*>(c.data()), std::min<std::size_t>(c.size(), 2));
    return true;
  }
  if (got == FrameReader::Got::fault) {
    u.close = closePayload(frames.faultCode());
    return true;
  }
  return false;
}

// What the socket has: a plain connection is read into the thread's drop
// buffer, one over TLS into bufferBytes of its own.
template <class Stream>
asio::awaitable<std::optional<std::span<std::uint8_t>>> readBytes(Stream& s, std::vector<std::uint8_t>& buf,
                                                                  std::size_t bufferBytes) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto got = co_await readDropped(s.socket(), dropBufferBytes);
    if (got.ec) co_return std::nullopt;
    co_return got.bytes;
  } else {
    if (buf.empty()) buf.resize(bufferBytes);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return std::nullopt;
    co_return std::span(buf.data(), n);
  }
}

// Counts the payload as it comes, checking every frame but unmasking only
// what is looked at: text and control frames.
template <class Stream>
asio::awaitable<void> readFrames(Stream& s, Link& u, std::size_t bufferBytes) {
  std::vector<std::uint8_t> buf;
  FrameReader frames;
  bool end = false;
  while (!end) {
    auto got = co_await readBytes(s, buf, bufferBytes);
    if (!got) break;
    auto in = *got;
    u.heard = true;
    for (;;) {
      auto step = frames.feed(in);
      u.total += step.payload;
      in = in.subspan(step.used);
      if (step.got == FrameReader::Got::more) break;
      if (step.got == FrameReader::Got::ping) {
        auto c = frames.control();
        u.pong.emplace(reinterpret_cast<const char*>(c.data()), c.size());
        u.wake.cancel();
      } else if ((end = closing(frames, step.got, u))) {
        break;
      }
    }
  }
  u.readerDone = true;
  u.wake.cancel();
}

// The pong and the keep-alive ping that are due, if any.
void appendControl(std::string& out, Link& u) {
  if (u.pong) {
    appendFrame(out, 0xA, *u.pong);
    u.pong.reset();
  }
  if (u.keepAlivePing) {
    appendFrame(out, 0x9, {});
    u.keepAlivePing = false;
  }
}

// The only writer: pongs, keep-alive pings, running totals every 50 ms, and
// the close frame last.
template <class Stream>
asio::awaitable<void> writeUpload(Stream& s, Link& u) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::string out;
  std::uint64_t reported = 0;
  auto nextReport = std::chrono::steady_clock::now() + reportPeriod;
  for (;;) {
    out.clear();
    appendControl(out, u);
    auto now = std::chrono::steady_clock::now();
    bool last = u.close.has_value();
    if (now >= nextReport || last) {
      if (u.total != reported) {
        reported = u.total;
        std::string msg = "{\"b\":" + std::to_string(reported) + "}";
        appendFrame(out, 0x1, msg);
      }
      nextReport = now + reportPeriod;
    }
    if (last) {
      appendFrame(out, 0x8, *u.close);
    } else if (u.readerDone) {
      co_return;
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple);
      if (ec) {
        closeSocket(s);  // so that the reader ends too
        co_return;
      }
      if (last) {
        u.closeSent = true;
        co_return;
      }
      continue;
    }
    u.wake.expires_at(nextReport);
    co_await u.wake.async_wait(tuple);  // woken early by a cancel
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// ---- echo: every message back as it came, answered on the thread that read it

constexpr std::size_t echoBacklog = 4 * echoLimit;  // written answers the reader may run ahead by

// Hands the socket what it takes of the answers at once, on a plain
// connection; the writer is woken for the rest.
void sendNow(beast::tcp_stream& s, Link& u) {
  if (u.writing || u.out.empty()) return;
  auto& sock = s.socket();
  boost::system::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  std::size_t n = ec ? 0 : sock.write_some(asio::buffer(u.out), ec);
  u.out.erase(0, n);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    closeSocket(s);  // the reader's next read ends it all
    return;
  }
  if (!u.out.empty()) u.wake.cancel();
}

template <class Stream>
void sendNow(Stream&, Link& u) {
  if (!u.out.empty()) u.wake.cancel();
}

// Reads messages and queues each answer, pongs too; a peer that does not
// read its answers is not read either, once the backlog is full.
template <class Stream>
asio::awaitable<void> readEcho(Stream& s, Link& u, asio::steady_timer& room) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::vector<std::uint8_t> buf;
  std::string message;
  FrameReader frames(FrameReader::Sender::client, echoLimit);
  frames.keepMessages(&message);
  bool end = false;
  while (!end) {
    // The writer closes the socket when its write fails; the read below then ends this.
    while (u.out.size() >= echoBacklog && beast::get_lowest_layer(s).socket().is_open()) {
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(tuple);  // woken by the writer
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
    auto got = co_await readBytes(s, buf, echoLimit);
    if (!got) break;
    auto in = *got;
    u.heard = true;
    for (;;) {
      auto step = frames.feed(in);
      in = in.subspan(step.used);
      if (step.got == FrameReader::Got::more) break;
      auto c = frames.control();
      if (step.got == FrameReader::Got::message) {
        appendFrame(u.out, frames.messageIsText() ? 0x1 : 0x2, message);
        message.clear();
      } else if (step.got == FrameReader::Got::ping) {
        appendFrame(u.out, 0xA, {reinterpret_cast<const char*>(c.data()), c.size()});
      } else if ((end = closing(frames, step.got, u))) {
        break;
      }
    }
    if (!end) sendNow(s, u);
  }
  u.readerDone = true;
  u.wake.cancel();
}

// Writes what the reader could not hand the socket at once, the keep-alive
// pings, and the close last.
template <class Stream>
asio::awaitable<void> writeEcho(Stream& s, Link& u, asio::steady_timer& room) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::string sending;
  for (;;) {
    if (u.keepAlivePing) {
      appendFrame(u.out, 0x9, {});
      u.keepAlivePing = false;
    }
    bool last = u.close.has_value();
    if (last) {
      appendFrame(u.out, 0x8, *u.close);
    } else if (u.readerDone) {
      co_return;
    }
    if (!u.out.empty()) {
      sending.clear();
      sending.swap(u.out);
      u.writing = true;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(sending), tuple);
      u.writing = false;
      room.cancel();
      if (ec) {
        closeSocket(s);
        co_return;
      }
      if (last) {
        u.closeSent = true;
        co_return;
      }
      continue;
    }
    u.wake.expires_at(asio::steady_timer::time_point::max());
    co_await u.wake.async_wait(tuple);  // woken early by a cancel
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

std::array<std::uint8_t, 10> downloadHeader() {
  std::array<std::uint8_t, 10> h{0x82, 127};  // a final binary frame, 64-bit length
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(std::uint64_t{blockSize} >> (8 * (7 - i)));
  return h;
}

// The only writer of a download: 1 MiB messages back to back, the pongs,
// keep-alive pings and the close between them. A frame goes to the socket in
// as few writes as the socket takes; Beast's writes went 64 KiB at a time,
// which cost the server twice the processor time per byte. On a plain socket
// each write ends on a whole segment of the stream and runs on into the next
// frame when no control frame waits: a write that ends inside a segment, as
// a frame's end does, leaves a short one behind.
template <class Stream>
asio::awaitable<void> writeDownload(Stream& s, Link& u) {
  auto block = randomBlock();
  auto head = downloadHeader();
  const std::size_t frameBytes = head.size() + blockSize;
  std::size_t step = frameBytes;
  // The bytes [from, to) of a frame, appended to bufs.
  auto frameRange = [&](std::size_t from, std::size_t to, std::array<asio::const_buffer, 4>& bufs, std::size_t& k) {
    if (from < head.size()) bufs[k++] = asio::buffer(head.data() + from, std::min(to, head.size()) - from);
    if (to > head.size()) {
      std::size_t b = std::max(from, head.size());
      bufs[k++] = asio::buffer(block.data() + (b - head.size()), to - b);
    }
  };
  std::uint64_t sent = 0;    // frame bytes written since the start
  std::size_t carried = 0;  // of the frame now due, written with the one before
  std::string control;
  for (;;) {
    control.clear();
    if (carried == 0) appendControl(control, u);  // never inside a frame
    bool last = carried == 0 && u.close.has_value();
    if (last) {
      appendFrame(control, 0x8, *u.close);
    } else if (carried == 0 && u.readerDone) {
      co_return;
    }
    // The segment grows as the connection's window does.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) step = wholeSegments(blockSize, segmentBytes(s.socket()));
    if (!control.empty()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(control), tuple);
      if (ec) {
        closeSocket(s);
        co_return;
      }
      if (last) {
        u.closeSent = true;
        co_return;
      }
    }
    for (std::size_t done = carried; done < frameBytes;) {
      carried = 0;
      std::array<asio::const_buffer, 4> bufs;
      std::size_t k = 0;
      std::size_t want = step - static_cast<std::size_t>(sent % step);
      std::size_t here = std::min(want, frameBytes - done);
      frameRange(done, done + here, bufs, k);
      bool quiet = !u.pong && !u.keepAlivePing && !u.close && !u.readerDone;
      if (want > here && quiet) frameRange(0, std::min(want - here, frameBytes), bufs, k);
      boost::system::error_code ec;
      std::size_t n = 0;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // A write that fits is made at once, not as an operation through the
        // scheduler; only a wait for room suspends.
        auto& sock = s.socket();
        if (turnSpent()) co_await yieldTurn();
        if (!sock.non_blocking()) sock.non_blocking(true, ec);
        if (!ec) n = sock.write_some(bufs, ec);
        turnMoved(n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          turnWaited();
          auto [waited] = co_await sock.async_wait(tcp::socket::wait_write, tuple);
          ec = waited;
        }
      } else {
        auto [e, got] = co_await s.async_write_some(bufs, tuple);
        ec = e;
        n = got;
      }
      if (ec) {
        closeSocket(s);  // so that the reader ends too
        co_return;
      }
      sent += n;
      if (n > frameBytes - done) carried = n - (frameBytes - done);
      done += n;
    }
  }
}

// A peer that sends nothing for half the idle time is pinged; one that
// stays silent for the other half is dropped.
template <class Stream>
asio::awaitable<void> watchIdle(Stream& s, Link& u, std::chrono::steady_clock::duration idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool pinged = false;
  for (;;) {
    timer.expires_after(idle / 2);
    auto [ec] = co_await timer.async_wait(tuple);
    if (ec) co_return;
    if (u.heard) {
      u.heard = false;
      pinged = false;
    } else if (pinged) {
      closeSocket(s);
      co_return;
    } else {
      pinged = true;
      u.keepAlivePing = true;
      u.wake.cancel();
    }
  }
}

websocket::stream_base::timeout noTimeouts() {
  auto none = websocket::stream_base::none();
  return {none, none, false};
}

template <class Stream>
asio::awaitable<void> serveUpload(Stream& s, const Config& config) {
  Link u(co_await asio::this_coro::executor);
  co_await ((readFrames(s, u, 256 * 1024) && writeUpload(s, u)) || watchIdle(s, u, config.idleTimeout));
  if (u.closeSent) co_await closeGently(s);
}

// The peer only reads: what it sends is checked and dropped, a little at a time.
template <class Stream>
asio::awaitable<void> serveDownload(Stream& s, const Config& config) {
  Link u(co_await asio::this_coro::executor);
  co_await ((readFrames(s, u, 4096) && writeDownload(s, u)) || watchIdle(s, u, config.idleTimeout));
  if (u.closeSent) co_await closeGently(s);
}

template <class Stream>
asio::awaitable<void> serveEcho(Stream& s, const Config& config) {
  auto ex = co_await asio::this_coro::executor;
  Link u(ex);
  asio::steady_timer room(ex);
  co_await ((readEcho(s, u, room) && writeEcho(s, u, room)) || watchIdle(s, u, config.idleTimeout));
  if (u.closeSent) co_await closeGently(s);
}

// Closes the connection at the end of the transfer, whatever the peer does:
// pings keep a WebSocket from idling out but must not keep it for ever.
template <class WS>
asio::awaitable<void> endAt(WS& ws, std::chrono::steady_clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto [ec] = co_await timer.async_wait(tuple);
  if (ec) co_return;
  closeSocket(ws);
}


}  // namespace

template <class Stream>
asio::awaitable<void> serveWebSocket(Stream stream, Request req, std::string mode, const Config& config) {
  const auto end = std::chrono::steady_clock::now() + config.maxTransfer;
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  websocket::stream<Stream> ws(std::move(stream));
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = config.headerTimeout;
  timeouts.idle_timeout = config.idleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, serverName); }));
  auto [ec] = co_await ws.async_accept(req, tuple);
  if (ec) co_return;
  // Beast only greets: from here the frames are read and written on the
  // stream beneath, so none of Beast's timers may write a ping.
  ws.set_option(noTimeouts());
  if (mode == "echo") {
    co_await (serveEcho(ws.next_layer(), config) || endAt(ws, end));
  } else if (mode == "upload") {
    co_await (serveUpload(ws.next_layer(), config) || endAt(ws, end));
  } else {
    co_await (serveDownload(ws.next_layer(), config) || endAt(ws, end));
  }
  closeSocket(ws);
}

template asio::awaitable<void> serveWebSocket(beast::tcp_stream, Request, std::string, const Config&);
template asio::awaitable<void> serveWebSocket(beast::ssl_stream<beast::tcp_stream>, Request, std::string,
                                              const Config&);

}  // namespace orvalent::server
