/*
 * Compares IP addresses given as text, sorts system errors into the program's own kinds, and holds
 * two coroutines: a lookup that a context can cut short and a wait for a socket's first byte. The
 * address tests share one parser, so each takes a host in brackets.
 */
#include "orvalent/net/netutil.hpp"
#include "orvalent/net/kernel_times.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace orvalent::net {

using tcp = asio::ip::tcp;

namespace {
std::optional<asio::ip::address> parseIp(std::string_view s) {
  if (s.starts_with("[") && s.ends_with("]")) s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}
}  // namespace

bool isIpLiteral(std::string_view host) { return parseIp(host).has_value(); }

// Compares parsed values, so "::1" equals "[0:0:0:0:0:0:0:1]", while two equal host names give
// false.
bool sameIp(std::string_view a, std::string_view b) {
  auto x = parseIp(a), y = parseIp(b);
  return x && y && *x == *y;
}

bool ipInCidr(std::string_view host, std::string_view cidr) {
  auto ip = parseIp(host);
  if (!ip) return false;
  boost::system::error_code ec;
  if (ip->is_v4()) {
    auto net = asio::ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    return asio::ip::make_network_v4(ip->to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  auto net = asio::ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  return asio::ip::make_network_v6(ip->to_v6(), net.prefix_length()).canonical() == net.canonical();
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lowerAscii(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = parseIp(h);
  if (!ip) return false;
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) return ip->to_v6().to_v4().is_loopback();
  return ip->is_loopback();
}

std::string systemMessage(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

Error::Kind systemKind(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::operation_aborted) return Error::Kind::canceled;
  if (ec == e::timed_out) return Error::Kind::deadlineExceeded;
  if (ec == e::connection_refused) return Error::Kind::refused;
  if (ec == e::host_unreachable || ec == e::network_unreachable || ec == e::host_not_found ||
      ec == e::host_not_found_try_again || ec == e::no_data) {
    return Error::Kind::unreachable;
  }
  return Error::Kind::io;
}

Error systemError(const boost::system::error_code& ec) { return Error(systemMessage(ec), systemKind(ec)); }

Task<Expected<tcp::resolver::results_type>> resolve(Ctx ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  CancelGuard guard(ctx, ex, [&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(host, port, nothrow);
  // Checked before ec: a canceled lookup then reports the context's error, not the resolver's
  // abort.
  if (ctx->done()) co_return std::unexpected(*ctx->err());
  if (ec) co_return fail("lookup " + host + ": " + systemMessage(ec), systemKind(ec));
  if (results.empty()) co_return fail("lookup " + host + ": no such host");
  co_return results;
}

Task<FirstByte> awaitFirstByte(tcp::socket& s, bool stamped) {
  FirstByte out;
  // Kept across passes: a wake-up may bring the send stamp before any data, and draining the queue
  // removes it.
  std::optional<std::chrono::nanoseconds> sent;
  for (;;) {
    std::tie(out.ec) = co_await s.async_wait(tcp::socket::wait_read, nothrow);
    if (out.ec || !stamped) break;
    // A send stamp in the error queue wakes the wait too: only data ends it.
    if (auto t = KernelTimes::takeSent(s.native_handle())) sent = t;
    auto w = KernelTimes::waiting(s.native_handle());
    if (w.readable) {
      // Needs both stamps in order: sent at 100 ms and arrived at 130 ms gives 30 ms; otherwise
      // roundTrip stays empty.
      if (sent && w.stamp && *w.stamp >= *sent) out.roundTrip = *w.stamp - *sent;
      break;
    }
  }
  co_return out;
}

}  // namespace orvalent::net
