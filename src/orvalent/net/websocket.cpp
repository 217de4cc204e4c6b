#include "orvalent/net/websocket.hpp"
#include "orvalent/net/kernel_times.hpp"
#include "orvalent/net/system_trust.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "orvalent/base/random.hpp"
#include "orvalent/base/turn.hpp"
#include "orvalent/net/delivered.hpp"
#include "orvalent/net/mask.hpp"
#include "orvalent/net/netutil.hpp"
#include "orvalent/base/ws_frames.hpp"
#include "orvalent/version.hpp"

namespace orvalent::net {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

ssl::context& wsTlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    trustSystemRoots(c.native_handle());
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

Error wsError(const boost::system::error_code& ec) {
  if (ec == ws::error::closed) return Error("websocket: close received", Error::Kind::io);
  if (ec == ws::error::message_too_big) return Error("websocket: message too big", Error::Kind::tooLarge);
  return systemError(ec);
}


// Beast writes frames of its own while it reads: the pong to a ping and the
// reply to a close. Our frames go out beside them, so each of Beast's writes
// goes out whole, between two of our frames, through this gate. All of it
// runs on the connection's strand.
class Gate {
 public:
  // Runs f now, or after the holders before it; the caller holds the gate
  // until it calls leave().
  void enter(std::move_only_function<void()> f) {
    if (!busy_) {
      busy_ = true;
      f();
      return;
    }
    waiting_.push_back(std::move(f));
  }
  template <class Executor>
  void leave(const Executor& ex) {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    // Handed over still held; posted, so a long queue never deepens the stack.
    asio::post(ex, std::move(waiting_.front()));
    waiting_.pop_front();
  }

 private:
  bool busy_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

// The layer under Beast's stream: reads pass through, writes go through the gate.
template <class Next>
class Guarded {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Guarded(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  Gate& gate() { return gate_; }
  // Set once Beast has sent a close frame: nothing may follow it.
  bool closeSent() const { return closeSent_; }
  // From here on, Beast writes only whole control frames.
  void framesFollow() { frames_ = true; }
  void closeWasSent() { closeSent_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (frames_) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          // The upgrade's answer, and what came with it, are kept: a reader
          // of our own takes over from Beast where the answer ends.
          next_.async_read_some(buffers, [this, buffers, handler = std::move(handler)](boost::system::error_code ec,
                                                                                       std::size_t n) mutable {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
              asio::const_buffer piece(*it);
              std::size_t k = std::min(left, piece.size());
              // Beast reads an answer's head of at most 8 KiB: more is a body.
              upgradeBytes_.append(static_cast<const char*>(piece.data()),
                                   std::min(k, upgradeKeep - std::min(upgradeKeep, upgradeBytes_.size())));
              left -= k;
            }
            std::move(handler)(ec, n);
          });
        },
        token, b);
  }

  // What arrived after the upgrade's answer, in reads Beast made for it.
  std::string afterUpgrade() const {
    auto end = upgradeBytes_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : upgradeBytes_.substr(end + 4);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          gate_.enter([this, buffers, handler = std::move(handler)]() mutable {
            if (frames_) {
              for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer piece(*it);
                if (piece.size() == 0) continue;
                if ((*static_cast<const std::uint8_t*>(piece.data()) & 0x0F) == 0x8) closeSent_ = true;
                break;
              }
            }
            // Whole: a write that stopped part-way would let one of ours in.
            asio::async_write(next_, buffers,
                              [this, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                                gate_.leave(next_.get_executor());
                                std::move(handler)(ec, n);
                              });
          });
        },
        token, b);
  }

 private:
  Next next_;
  Gate gate_;
  bool frames_ = false;
  bool closeSent_ = false;
  static constexpr std::size_t upgradeKeep = 65536;
  std::string upgradeBytes_;
};

template <class Next>
void teardown(beast::role_type role, Guarded<Next>& s, boost::system::error_code& ec) {
  using ws::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Guarded<Next>& s, Handler&& handler) {
  using ws::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// Fresh mask keys, from a generator seeded once per connection by the
// secure source: what masking needs is keys a page's script cannot foresee.
class MaskKeys {
 public:
  MaskKeys() {
    std::array<std::uint8_t, 8> seed{};
    if (secureRandom(seed)) std::memcpy(&state_, seed.data(), 8);
    state_ ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::array<std::uint8_t, 4> next() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::array<std::uint8_t, 4> k;
    std::memcpy(k.data(), &z, 4);
    return k;
  }

 private:
  std::uint64_t state_ = 0;
};

constexpr std::uint8_t opText = 0x1, opBinary = 0x2, opClose = 0x8, opPong = 0xA;

// A frame's header into out: FIN, the opcode, the mask bit, the length and
// the key. Returns its size (6 to 14 bytes).
std::size_t frameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                        const std::array<std::uint8_t, 4>& key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length <= 125) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  std::memcpy(out + n, key.data(), 4);
  return n + 4;
}

// Small enough to stay in the cache between our pass and the kernel's copy.
// The header comes on top, so that a 256 KiB message goes in four writes
// rather than four and a sliver.
constexpr std::size_t framePieceBytes = 65536;
constexpr std::size_t frameBufferBytes = 14 + framePieceBytes;

}  // namespace

struct WebSocket::Impl {
  using Plain = ws::stream<Guarded<tcp::socket>>;
  using Tls = ws::stream<Guarded<ssl::stream<tcp::socket>>>;
  asio::any_io_executor ex;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Tls> tls;
  beast::flat_buffer buf;
  Ctx ctx;
  std::optional<CancelGuard> guard;
  bool closed = false;
  MaskKeys keys;
  std::unique_ptr<std::uint8_t[]> frameBuf;
  std::size_t readLimit = 32768;
  // Once skipSome reads the socket itself: the frames, what came with the
  // upgrade, and how reading ended.
  std::unique_ptr<FrameReader> frames;
  std::string early;
  std::optional<Error> readEnd;
  std::unique_ptr<std::uint8_t[]> skipBuf;  // where no thread buffer serves

  tcp::socket& socket() {
    return plain ? plain->next_layer().next_layer() : tls->next_layer().next_layer().next_layer();
  }

  template <class Fn>
  auto visit(Fn&& fn) {
    return plain ? fn(*plain) : fn(*tls);
  }

  Error opError(const boost::system::error_code& ec) const {
    if (ctx->done()) return *ctx->err();
    return wsError(ec);
  }

  static std::unique_ptr<Impl> make(const asio::any_io_executor& ex, const Ctx& ctx, bool tls) {
    auto impl = std::make_unique<Impl>();
    impl->ex = ex;
    impl->ctx = ctx;
    if (tls) {
      impl->tls = std::make_unique<Tls>(ex, wsTlsContext());
    } else {
      impl->plain = std::make_unique<Plain>(ex);
    }
    return impl;
  }

  Task<boost::system::error_code> connect(const tcp::resolver::results_type& ends, const Ctx& dialCtx);

  // What one read's frames ask of us: payload counted, the latest ping to
  // answer, a close (the peer's, or ours for a fault) to send.
  struct FrameWalk {
    std::size_t payload = 0;
    std::optional<std::string> pong;
    std::optional<std::string> closing;
  };
  FrameWalk walkFrames(std::span<std::uint8_t> in);
  Task<boost::system::error_code> upgrade(ws::response_type& res, const std::string& hostHeader,
                                          const std::string& target);
  // From here on the run's context ends the connection, with a reset.
  void closeWith(const Ctx& c) {
    guard.emplace(c, ex, [this] {
      boost::system::error_code e;
      socket().set_option(asio::socket_base::linger(true, 0), e);
      socket().shutdown(tcp::socket::shutdown_both, e);
      socket().close(e);
    });
  }
};

namespace {

struct WsTarget {
  std::string scheme, host, port, target, hostHeader;
};

Expected<WsTarget> parseWsUrl(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("invalid URL");
  WsTarget t;
  t.scheme = lowerAscii(u->scheme());
  if (t.scheme != "ws" && t.scheme != "wss") return fail("unsupported scheme " + quote(u->scheme()));
  const std::string defaultPort = t.scheme == "wss" ? "443" : "80";
  t.host = u->host_address();
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : defaultPort;
  t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  t.hostHeader = std::string(u->encoded_host());
  if (t.port != defaultPort) t.hostHeader += ":" + t.port;
  return t;
}

// A time limit as the time-out message says it: "2", "0.5".
std::string secondsText(std::chrono::nanoseconds limit) {
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0;
  std::string text = std::to_string(secs);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// Tries each address in turn until one takes the connection.
Task<boost::system::error_code> WebSocket::Impl::connect(const tcp::resolver::results_type& ends, const Ctx& dialCtx) {
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& ep : ends) {
    if (dialCtx->done()) break;
    socket().close(ec);
    std::tie(ec) = co_await socket().async_connect(ep, nothrow);
    if (!ec) break;
  }
  co_return ec;
}

Task<boost::system::error_code> WebSocket::Impl::upgrade(ws::response_type& res, const std::string& hostHeader,
                                                         const std::string& target) {
  co_return co_await visit([&](auto& s) -> Task<boost::system::error_code> {
    s.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(beast::http::field::user_agent, std::string("orvalent/") + version);
    }));
    s.read_message_max(readLimit);
    auto [e] = co_await s.async_handshake(res, hostHeader, target, nothrow);
    s.next_layer().framesFollow();
    co_return e;
  });
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { close(); }

asio::any_io_executor WebSocket::executor() const { return impl_->ex; }

void WebSocket::close() {
  auto& i = *impl_;
  i.guard.reset();
  if (i.closed) return;
  i.closed = true;
  boost::system::error_code ec;
  // A reset: what the send buffer holds must not go on filling the link.
  i.socket().set_option(asio::socket_base::linger(true, 0), ec);
  i.socket().shutdown(tcp::socket::shutdown_both, ec);
  i.socket().close(ec);
}

void WebSocket::setReadLimit(std::size_t bytes) {
  impl_->readLimit = bytes;
  impl_->visit([&](auto& s) { s.read_message_max(bytes); });
}

Task<Expected<std::unique_ptr<WebSocket>>> WebSocket::dial(Ctx ctx, std::string url, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& m, Error::Kind kind = Error::Kind::plain) {
    return std::unexpected(Error("dial " + quote(url) + ": " + m, kind));
  };
  auto wrapped = [&](const Error& e) { return std::unexpected(Error::wrap("dial " + quote(url) + ": ", e)); };
  auto t = parseWsUrl(url);
  if (!t) co_return fail(t.error().message());

  auto impl = Impl::make(ex, ctx, t->scheme == "wss");
  Impl& i = *impl;
  // A server that takes the connection and never answers must not hold the
  // dial for ever: every step runs under one time limit.
  auto dialCtx = ctx->withTimeout(limit);
  std::string step = "resolving " + t->host;
  auto timedOut = [&] {
    return fail("timed out after " + secondsText(limit) + " s " + step, Error::Kind::deadlineExceeded);
  };
  auto ends = co_await resolve(dialCtx, t->host, t->port);
  if (!ends) co_return (dialCtx->done() && !ctx->done()) ? timedOut() : wrapped(ends.error());
  // Until the connection is handed out, the dial's own guard closes it.
  CancelGuard guard(dialCtx, ex, [&i] {
    boost::system::error_code ec;
    i.socket().close(ec);
  });
  step = "connecting";
  boost::system::error_code ec = co_await i.connect(*ends, dialCtx);
  if (dialCtx->done() && !ctx->done()) co_return timedOut();
  if (ec || ctx->done()) co_return wrapped(i.opError(ec));
  i.socket().set_option(tcp::no_delay(true), ec);
  if (i.tls) {
    step = "in the TLS handshake";
    auto& stream = i.tls->next_layer().next_layer();
    if (!isIpLiteral(t->host)) SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(t->host));
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
    if (ec && dialCtx->done() && !ctx->done()) co_return timedOut();
    if (ec) co_return wrapped(ctx->done() ? *ctx->err() : Error::wrap("tls: ", systemError(ec)));
  }
  step = "waiting for the WebSocket upgrade";
  ws::response_type res;
  ec = co_await i.upgrade(res, t->hostHeader, t->target);
  if (ec) {
    if (ctx->done()) co_return wrapped(*ctx->err());
    if (dialCtx->done()) co_return timedOut();
    if ((ec == ws::error::upgrade_declined || res.result_int() != 101) && res.result_int() != 0) {
      co_return fail("bad handshake: " + std::to_string(res.result_int()) + " " + std::string(res.reason()),
                     res.result_int() == 404 ? Error::Kind::notFound : Error::Kind::protocol);
    }
    co_return wrapped(systemError(ec));
  }
  // Our frames' sends must return rather than wait for room.
  if (i.plain && threadBuffersServe) {
    i.socket().non_blocking(true, ec);
    if (ec) co_return wrapped(systemError(ec));
  }
  i.closeWith(ctx);
  co_return std::make_unique<WebSocket>(std::move(impl));
}

Task<Expected<WsMessage>> WebSocket::read() {
  auto& i = *impl_;
  i.buf.clear();
  auto [ec, n] = co_await i.visit([&](auto& s) { return s.async_read(i.buf, nothrow); });
  if (ec) co_return std::unexpected(i.opError(ec));
  bool binary = i.visit([](auto& s) { return s.got_binary(); });
  auto d = i.buf.data();
  co_return WsMessage{binary, std::span(static_cast<const std::uint8_t*>(d.data()), d.size())};
}

Task<Expected<WsPiece>> WebSocket::readSome(std::span<std::uint8_t> buf) {
  auto& i = *impl_;
  auto [ec, n] = co_await i.visit([&](auto& s) { return s.async_read_some(asio::buffer(buf.data(), buf.size()), nothrow); });
  if (ec && n == 0) co_return std::unexpected(i.opError(ec));
  WsPiece p;
  p.bytes = n;
  i.visit([&](auto& s) {
    p.messageDone = s.is_message_done();
    p.binary = s.got_binary();
  });
  co_return p;
}

namespace {

// Holds a connection's gate for one of our frames.
template <class Stream>
Task<void> enterGate(Stream& s) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&s](auto handler) {
        s.next_layer().gate().enter([handler = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// One frame, masked while it is copied into buf, written piece by piece.
template <class Out>
Task<boost::system::error_code> writeFrameFrom(Out& out, std::uint8_t* buf, std::span<const std::uint8_t> data,
                                               std::uint8_t opcode, std::array<std::uint8_t, 4> key) {
  std::size_t used = frameHeader(buf, opcode, data.size(), key);
  std::size_t done = 0;
  do {
    std::size_t n = std::min(framePieceBytes, data.size() - done);
    maskCopy(buf + used, data.data() + done, n, done, key);
    auto [ec, written] = co_await asio::async_write(out, asio::buffer(buf, used + n), AllAtOnce{}, nothrow);
    if (ec) co_return ec;
    done += n;
    used = 0;
  } while (done < data.size());
  co_return boost::system::error_code{};
}

[[maybe_unused]] std::uint8_t* threadFrameBuffer() {
  thread_local auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(frameBufferBytes);
  return buf.get();
}

// One frame on a plain socket, masked piece by piece into this thread's
// buffer just before the socket takes it: with a hundred connections, a
// buffer each no longer stays in the cache. What the socket did not take is
// masked again from the source once it has room, as a byte's mask depends on
// its offset alone. Each write, the header included, ends on a whole segment
// counted from the frame's start, but for the frame's last.
[[maybe_unused]] Task<boost::system::error_code> writeFrameNow(tcp::socket& out, std::span<const std::uint8_t> data,
                                                              std::uint8_t opcode, std::array<std::uint8_t, 4> key) {
  std::array<std::uint8_t, 14> head;
  std::size_t headBytes = frameHeader(head.data(), opcode, data.size(), key);
  std::size_t total = headBytes + data.size();
  const std::size_t step = wholeSegments(framePieceBytes, segmentBytes(out.native_handle()));
  std::size_t pos = 0;
  bool full = false;
  while (pos < total) {
    if (full) {
      auto [ec] = co_await out.async_wait(tcp::socket::wait_write, nothrow);
      if (ec) co_return ec;
    }
    // Nothing between filling the buffer and the send lets another frame of
    // this thread in.
    std::uint8_t* buf = threadFrameBuffer();
    std::size_t used = 0;
    if (pos < headBytes) {
      used = headBytes - pos;
      std::memcpy(buf, head.data() + pos, used);
    }
    std::size_t from = pos < headBytes ? 0 : pos - headBytes;
    std::size_t end = std::min(total, (pos / step + 1) * step);
    std::size_t n = end - headBytes - from;
    maskCopy(buf + used, data.data() + from, n, from, key);
    boost::system::error_code ec;
    std::size_t sent = out.write_some(asio::buffer(buf, used + n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      full = true;
      continue;
    }
    if (ec) co_return ec;
    pos += sent;
    full = sent < used + n;
  }
  co_return boost::system::error_code{};
}

template <class Stream>
Task<boost::system::error_code> writeFrame(Stream& s, std::uint8_t* buf, std::span<const std::uint8_t> data,
                                           std::uint8_t opcode, std::array<std::uint8_t, 4> key) {
  auto& out = s.next_layer().next_layer();
  if constexpr (threadBuffersServe && std::is_same_v<std::remove_cvref_t<decltype(out)>, tcp::socket>) {
    return writeFrameNow(out, data, opcode, key);
  } else {
    return writeFrameFrom(out, buf, data, opcode, key);
  }
}

// One frame in its turn at the gate; closed once Beast has sent a close.
template <class Stream>
Task<boost::system::error_code> sendFrame(Stream& s, const asio::any_io_executor& ex, std::uint8_t* buf,
                                          std::span<const std::uint8_t> data, std::uint8_t opcode,
                                          std::array<std::uint8_t, 4> key) {
  co_await enterGate(s);
  boost::system::error_code ec = ws::error::closed;
  if (!s.next_layer().closeSent()) {
    ec = co_await writeFrame(s, buf, data, opcode, key);
    if (opcode == opClose) s.next_layer().closeWasSent();
  }
  s.next_layer().gate().leave(ex);
  co_return ec;
}

}  // namespace

// Our own frames, not Beast's: Beast copies a message into its buffer and
// masks it there, two passes over every byte sent.
Task<Expected<void>> WebSocket::write(std::span<const std::uint8_t> data, bool binary) {
  auto& i = *impl_;
  if (!i.frameBuf && (i.tls || !threadBuffersServe)) {
    i.frameBuf = std::make_unique_for_overwrite<std::uint8_t[]>(frameBufferBytes);
  }
  auto key = i.keys.next();
  auto ec = co_await i.visit(
      [&](auto& s) { return sendFrame(s, i.ex, i.frameBuf.get(), data, binary ? opBinary : opText, key); });
  if (ec == ws::error::closed) co_return std::unexpected(wsError(ec));
  if (ec) co_return std::unexpected(i.opError(ec));
  co_return Expected<void>{};
}

namespace {

Error faultError(std::uint16_t code) {
  if (code == 1009) return wsError(ws::error::message_too_big);
  if (code == 1007) return Error("websocket: text that is not UTF-8", Error::Kind::protocol);
  return Error("websocket: protocol error", Error::Kind::protocol);
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

WebSocket::Impl::FrameWalk WebSocket::Impl::walkFrames(std::span<std::uint8_t> in) {
  FrameWalk walk;
  while (!in.empty()) {
    auto step = frames->feed(in);
    walk.payload += step.payload;
    in = in.subspan(step.used);
    auto c = frames->control();
    if (step.got == FrameReader::Got::ping) {
      walk.pong.emplace(reinterpret_cast<const char*>(c.data()), c.size());
    } else if (step.got == FrameReader::Got::close) {
      // The reply carries the peer's code back, without its reason.
      walk.closing.emplace(reinterpret_cast<const char*>(c.data()), std::min<std::size_t>(c.size(), 2));
      readEnd = wsError(ws::error::closed);
      break;
    } else if (step.got == FrameReader::Got::fault) {
      auto code = frames->faultCode();
      walk.closing.emplace(2, static_cast<char>(code >> 8));
      (*walk.closing)[1] = static_cast<char>(code & 0xFF);
      readEnd = faultError(code);
      break;
    }
  }
  return walk;
}

// A download's payload is only counted. On a plain socket here it is read
// into this thread's drop buffer the moment the socket has data and parsed
// before anything suspends, so that no other read of the thread can write
// the buffer meanwhile. A ping is answered once the read is parsed: only the
// latest needs an answer.
Task<Expected<std::size_t>> WebSocket::skipSome() {
  auto& i = *impl_;
  if (!i.plain || !threadBuffersServe) {
    if (!i.skipBuf) i.skipBuf = std::make_unique_for_overwrite<std::uint8_t[]>(dropBufferBytes);
    for (;;) {
      ORV_CO_TRY_ASSIGN(auto p, co_await readSome(std::span(i.skipBuf.get(), dropBufferBytes)));
      if (p.bytes > 0) co_return p.bytes;
    }
  }
  if (!i.frames) {
    i.frames = std::make_unique<FrameReader>(FrameReader::Sender::server, i.readLimit);
    i.early = i.plain->next_layer().afterUpgrade();
  }
  auto& sock = i.socket();
  for (;;) {
    if (i.readEnd) co_return std::unexpected(*i.readEnd);
    // Before taking the buffer: the task may go on on another thread.
    if (turnSpent()) co_await yieldTurn();
    std::uint8_t* buf = threadDropBuffer();
    std::size_t n = 0;
    if (!i.early.empty()) {
      n = std::min(i.early.size(), dropBufferBytes);
      std::memcpy(buf, i.early.data(), n);
      i.early.erase(0, n);
    } else {
      boost::system::error_code ec;
      n = sock.read_some(asio::buffer(buf, dropBufferBytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        turnWaited();
        auto [waited] = co_await sock.async_wait(tcp::socket::wait_read, nothrow);
        if (waited) co_return std::unexpected(i.opError(waited));
        continue;
      }
      if (ec) co_return std::unexpected(i.opError(ec));
      turnMoved(n);
    }
    auto walk = i.walkFrames(std::span<std::uint8_t>(buf, n));
    // The buffer is done with: sending may suspend.
    if (walk.pong) co_await sendFrame(*i.plain, i.ex, nullptr, bytesOf(*walk.pong), opPong, i.keys.next());
    if (walk.closing) co_await sendFrame(*i.plain, i.ex, nullptr, bytesOf(*walk.closing), opClose, i.keys.next());
    if (walk.payload > 0) co_return walk.payload;
  }
}

Task<Expected<std::chrono::nanoseconds>> WebSocket::roundTrip(std::span<const std::uint8_t> data, bool binary) {
  auto& i = *impl_;
  auto fd = i.socket().native_handle();
  bool stamped = KernelTimes::start(fd);
  auto t0 = std::chrono::steady_clock::now();
  auto sent = co_await write(data, binary);
  if (!sent) {
    if (stamped) KernelTimes::stop(fd);
    co_return std::unexpected(sent.error());
  }
  // One probe at a time: nothing of the answer was read ahead.
  auto first = co_await awaitFirstByte(i.socket(), stamped);
  auto t1 = std::chrono::steady_clock::now();
  if (stamped) KernelTimes::stop(fd);
  if (first.ec) co_return std::unexpected(i.opError(first.ec));
  ORV_CO_TRY(co_await read());
  if (first.roundTrip) co_return *first.roundTrip;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0);
}

}  // namespace orvalent::net
