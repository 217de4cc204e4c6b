/*
 * Builds the server's in-memory answers and holds the query, number and socket helpers that go
 * with them. respond sets the common headers, and jsonResponse and methodNotAllowed go through it,
 * so their answers carry them too. readDropped reads into a buffer that belongs to the thread, so
 * other coroutines there may overwrite it once the caller suspends.
 */
#include "http_common.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace orvalent::server {

Response respond(const ReplyFor& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version};
  res.set(http::field::server, serverName);
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keepAlive);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

Response jsonResponse(const ReplyFor& req, http::status status, const Json& value) {
  auto text = encodeJson(value);
  // A value that cannot be encoded replaces the caller's status with a 500 and the error's text.
  if (!text) return respond(req, http::status::internal_server_error, text.error().message());
  return respond(req, status, *text, "application/json");
}

Response methodNotAllowed(const ReplyFor& req, std::string_view allow) {
  Response res = respond(req, http::status::method_not_allowed, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
}

std::optional<std::string> param(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params(boost::urls::encoding_opts(true))) {
    // The first match wins: "size=1&size=2" gives "1". A key without a value gives an empty
    // string, not nullopt.
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseBytes(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616, one past the largest 64-bit value, ends
  // here as nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void logError(std::string_view what, const Error& e) {
  std::fprintf(stderr, "orvalent-server: %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.message().c_str());
}

asio::awaitable<Dropped> readDropped(tcp::socket& s, std::size_t want) {
  Dropped d;
  // Without non-blocking mode, read_some on a quiet socket would hold up the whole thread instead
  // of reporting would_block.
  if (!s.non_blocking()) {
    s.non_blocking(true, d.ec);
    if (d.ec) co_return d;
  }
  want = std::min(want, dropBufferBytes);
  // Before the read: what it reads is gone once the caller suspends.
  if (turnSpent()) co_await yieldTurn();
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(threadDropBuffer(), want), d.ec);
    if (d.ec != asio::error::would_block && d.ec != asio::error::try_again) {
      turnMoved(n);
      d.bytes = std::span(threadDropBuffer(), n);
      co_return d;
    }
    turnWaited();
    auto [waited] = co_await s.async_wait(tcp::socket::wait_read, tuple);
    // A cancelled wait comes back here as an error, with no bytes.
    if (waited) {
      d.ec = waited;
      co_return d;
    }
  }
}

asio::awaitable<void> yieldTurn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

std::size_t segmentBytes(tcp::socket& s) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss <= 0) return 0;
  return static_cast<std::size_t>(mss);
}

}  // namespace orvalent::server
