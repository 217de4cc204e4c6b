#include "orvalent/net/websocket.hpp"
#include "orvalent/net/kernel_times.hpp"
#include "orvalent/net/system_trust.hpp"

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "orvalent/net/netutil.hpp"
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

}  // namespace

struct WebSocket::Impl {
  using Plain = ws::stream<tcp::socket>;
  using Tls = ws::stream<ssl::stream<tcp::socket>>;
  asio::any_io_executor ex;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Tls> tls;
  beast::flat_buffer buf;
  Ctx ctx;
  std::optional<CancelGuard> guard;
  bool closed = false;

  tcp::socket& socket() { return plain ? plain->next_layer() : tls->next_layer().next_layer(); }

  template <class Fn>
  auto visit(Fn&& fn) {
    return plain ? fn(*plain) : fn(*tls);
  }

  Error opError(const boost::system::error_code& ec) const {
    if (ctx->Done()) return *ctx->Err();
    return wsError(ec);
  }
};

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
  impl_->visit([&](auto& s) { s.read_message_max(bytes); });
}

Task<Expected<std::unique_ptr<WebSocket>>> WebSocket::Dial(Ctx ctx, std::string url, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& m, Error::Kind kind = Error::Kind::plain) {
    return std::unexpected(Error("dial " + quote(url) + ": " + m, kind));
  };
  auto wrapped = [&](const Error& e) { return std::unexpected(Error::wrap("dial " + quote(url) + ": ", e)); };
  auto u = boost::urls::parse_uri(url);
  if (!u) co_return fail("invalid URL");
  std::string scheme = lowerASCII(u->scheme());
  if (scheme != "ws" && scheme != "wss") co_return fail("unsupported scheme " + quote(u->scheme()));
  std::string host = u->host_address();
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (scheme == "wss" ? "443" : "80");
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  std::string hostHeader = std::string(u->encoded_host());
  if (port != (scheme == "wss" ? "443" : "80")) hostHeader += ":" + port;

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->ctx = ctx;
  if (scheme == "wss") {
    impl->tls = std::make_unique<Impl::Tls>(ex, wsTlsContext());
  } else {
    impl->plain = std::make_unique<Impl::Plain>(ex);
  }
  Impl& i = *impl;
  // A server that takes the connection and never answers must not hold the
  // dial for ever: every step runs under one time limit.
  auto dialCtx = ctx->withTimeout(limit);
  std::string step = "resolving " + host;
  auto timedOut = [&] {
    auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0;
    std::string text = std::to_string(secs);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return fail("timed out after " + text + " s " + step, Error::Kind::deadlineExceeded);
  };
  auto ends = co_await resolve(dialCtx, host, port);
  if (!ends) co_return (dialCtx->Done() && !ctx->Done()) ? timedOut() : wrapped(ends.error());
  // Until the connection is handed out, the dial's own guard closes it.
  CancelGuard guard(dialCtx, ex, [&i] {
    boost::system::error_code ec;
    i.socket().close(ec);
  });
  step = "connecting";
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& ep : *ends) {
    if (dialCtx->Done()) break;
    i.socket().close(ec);
    std::tie(ec) = co_await i.socket().async_connect(ep, nothrow);
    if (!ec) break;
  }
  if (dialCtx->Done() && !ctx->Done()) co_return timedOut();
  if (ec || ctx->Done()) co_return wrapped(i.opError(ec));
  i.socket().set_option(tcp::no_delay(true), ec);
  if (i.tls) {
    step = "in the TLS handshake";
    auto& stream = i.tls->next_layer();
    if (!isIPLiteral(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(host));
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
    if (ec && dialCtx->Done() && !ctx->Done()) co_return timedOut();
    if (ec) co_return wrapped(ctx->Done() ? *ctx->Err() : Error::wrap("tls: ", systemError(ec)));
  }
  step = "waiting for the WebSocket upgrade";
  ws::response_type res;
  ec = co_await i.visit([&](auto& s) -> Task<boost::system::error_code> {
    s.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(beast::http::field::user_agent, std::string("orvalent/") + Version);
    }));
    s.auto_fragment(false);
    s.read_message_max(32768);
    // A client masks what it sends into this buffer and writes it out piece by
    // piece: the default 4 KiB would cost a system call per 4 KiB sent.
    s.write_buffer_bytes(262144);
    auto [e] = co_await s.async_handshake(res, hostHeader, target, nothrow);
    co_return e;
  });
  if (ec) {
    if (ctx->Done()) co_return wrapped(*ctx->Err());
    if (dialCtx->Done()) co_return timedOut();
    if (ec == ws::error::upgrade_declined || res.result_int() != 101) {
      if (res.result_int() != 0) {
        co_return fail("bad handshake: " + std::to_string(res.result_int()) + " " + std::string(res.reason()),
                     res.result_int() == 404 ? Error::Kind::notFound : Error::Kind::protocol);
      }
    }
    co_return wrapped(systemError(ec));
  }
  i.guard.emplace(ctx, ex, [&i] {
    boost::system::error_code e;
    i.socket().set_option(asio::socket_base::linger(true, 0), e);
    i.socket().shutdown(tcp::socket::shutdown_both, e);
    i.socket().close(e);
  });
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

Task<Expected<void>> WebSocket::write(std::span<const std::uint8_t> data, bool binary) {
  auto& i = *impl_;
  auto [ec, n] = co_await i.visit([&](auto& s) {
    s.binary(binary);
    return s.async_write(asio::buffer(data.data(), data.size()), nothrow);
  });
  if (ec) co_return std::unexpected(i.opError(ec));
  co_return Expected<void>{};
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
  auto got = co_await read();
  if (!got) co_return std::unexpected(got.error());
  if (first.roundTrip) co_return *first.roundTrip;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0);
}

}  // namespace orvalent::net
