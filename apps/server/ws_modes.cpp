#include "ws_modes.hpp"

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

namespace orvalent::server {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t blockSize = 1 << 20;  // a WebSocket download message: the whole random block
constexpr std::size_t echoLimit = 64 * 1024;
constexpr auto reportPeriod = 50ms;         // upload totals

template <class WS>
asio::awaitable<void> echo(WS& ws) {
  ws.read_message_max(echoLimit);
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, tuple);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(b.data(), tuple);
    if (wec) co_return;
    b.consume(b.size());
  }
}

// Reads and drops whatever the peer sends, so control frames are answered
// and a vanished peer is noticed.
template <class WS>
asio::awaitable<void> drain(WS& ws) {
  ws.read_message_max(echoLimit);
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, tuple);
    if (ec) co_return;
    b.consume(b.size());
  }
}

template <class WS>
asio::awaitable<void> pump(WS& ws) {
  auto block = randomBlock();
  ws.binary(true);
  // One frame per message: fragments of a few kilobytes would cost a write each.
  ws.auto_fragment(false);
  for (;;) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(block.data(), blockSize), tuple);
    if (ec) co_return;
  }
}

template <class WS>
asio::awaitable<void> countUpload(WS& ws, std::uint64_t& total) {
  ws.read_message_max(0);  // counted piece by piece, never held whole
  std::vector<std::uint8_t> chunk(128 * 1024);
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return;
    total += n;
  }
}

template <class WS>
asio::awaitable<void> reportUpload(WS& ws, const std::uint64_t& total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t reported = 0;
  std::string msg;
  for (;;) {
    timer.expires_after(reportPeriod);
    auto [ec] = co_await timer.async_wait(tuple);
    if (ec) co_return;
    if (total == reported) continue;
    reported = total;
    msg = "{\"b\":" + std::to_string(reported) + "}";
    ws.text(true);
    auto [wec, n] = co_await ws.async_write(asio::buffer(msg), tuple);
    if (wec) co_return;
  }
}

// Closes the connection at the end of the transfer, whatever the peer does:
// pings keep a WebSocket from idling out but must not keep it for ever.
template <class WS>
asio::awaitable<void> endAt(WS& ws, std::chrono::steady_clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto [ec] = co_await timer.async_wait(tuple);
  if (ec) co_return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <class WS>
asio::awaitable<void> runMode(WS& ws, const std::string& mode) {
  if (mode == "echo") {
    co_await echo(ws);
  } else if (mode == "download") {
    co_await (drain(ws) || pump(ws));
  } else {
    std::uint64_t total = 0;  // both halves run on this connection's strand
    co_await (countUpload(ws, total) || reportUpload(ws, total));
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> serveWebSocket(Stream stream, Request req, std::string mode, const Config& config) {
  const auto end = std::chrono::steady_clock::now() + config.MaxTransfer;
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  websocket::stream<Stream> ws(std::move(stream));
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = config.HeaderTimeout;
  timeouts.idle_timeout = config.IdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, serverName); }));
  auto [ec] = co_await ws.async_accept(req, tuple);
  if (ec) co_return;
  co_await (runMode(ws, mode) || endAt(ws, end));
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template asio::awaitable<void> serveWebSocket(beast::tcp_stream, Request, std::string, const Config&);
template asio::awaitable<void> serveWebSocket(beast::ssl_stream<beast::tcp_stream>, Request, std::string,
                                              const Config&);

}  // namespace orvalent::server
