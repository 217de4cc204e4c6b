/*
 * Sends HTTP/1.1 requests over pooled connections, directly or through an HTTP proxy, with TLS for
 * https. A send parses the URL, picks a proxy, takes an idle connection with the same key or dials
 * one, writes head and body, and waits for the answer's head. The response then owns the
 * connection and reads the body on demand; closing it returns the connection to the pool or closes
 * it. The pool is shared between threads under one mutex, while a connection belongs to one task
 * at a time, and cancel guards close it on that task's executor when its context ends.
 */
#include "orvalent/net/http.hpp"
#include "orvalent/net/kernel_times.hpp"
#include "orvalent/net/system_trust.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "orvalent/base/turn.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/netutil.hpp"
#include "orvalent/version.hpp"

namespace orvalent::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- proxies

namespace {

// An empty variable counts as unset, so an empty HTTP_PROXY still lets http_proxy be used.
std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

// Three bytes become four characters of six bits each; a rest of one or two bytes is padded with
// =. So "Man" gives TWFu, "Ma" gives TWE= and "M" gives TQ==. The casts to unsigned char keep
// bytes above 127 from extending their sign into the upper bits.
std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// Whether a NO_PROXY entry covers host:port.
bool noProxyMatches(std::string_view entry, std::string_view host, std::string_view port) {
  std::string e = lowerAscii(trimSpace(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  // CIDR block or plain IP.
  if (auto slash = e.find('/'); slash != std::string::npos) {
    return ipInCidr(host, e);
  }
  std::string ePort;
  std::string eHost = e;
  // An entry may name a port, as in host:8080; it then covers that port alone, while an entry
  // without one covers them all.
  if (auto hp = splitHostPortLoose(e)) {
    eHost = hp->first;
    ePort = hp->second;
  }
  if (!ePort.empty() && ePort != port) return false;
  if (isIpLiteral(eHost)) return sameIp(eHost, host);
  std::string h = lowerAscii(host);
  // *.a.test becomes .a.test, which covers x.a.test but not a.test itself; plain a.test covers
  // both. The added dot keeps xa.test from matching.
  if (eHost.starts_with("*.")) eHost.erase(0, 1);
  if (eHost.starts_with(".")) return h.ends_with(eHost);
  return h == eHost || h.ends_with("." + eHost);
}

}  // namespace

ProxyConfig::ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : http_(std::move(httpProxy)), https_(std::move(httpsProxy)), no_(std::move(noProxy)) {}

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig(getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
                     getEnvAny("NO_PROXY", "no_proxy"));
}

// Picks the proxy by the target's scheme, then lets loopback hosts and NO_PROXY entries go direct;
// a default choice means no proxy. A bad proxy address is reported only for a request that would
// use it, since the exceptions are tested first.
Expected<ProxyChoice> ProxyConfig::choose(std::string_view scheme, std::string_view host, std::string_view port) const {
  const std::string& proxy = scheme == "https" ? https_ : http_;
  if (proxy.empty()) return ProxyChoice{};
  if (isLoopbackHost(host)) return ProxyChoice{};
  std::string_view rest = no_;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (noProxyMatches(rest.substr(0, comma), host, port)) return ProxyChoice{};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->host_address().empty()) return fail("invalid proxy address " + quote(proxy));
  if (lowerAscii(url->scheme()) != "http") return fail("proxy: unsupported scheme " + quote(url->scheme()));
  ProxyChoice choice;
  std::string h(url->encoded_host_and_port());
  if (!url->has_port() || url->port().empty()) h = std::string(url->encoded_host()) + ":80";
  choice.hostPort = h;
  if (url->has_userinfo()) choice.userInfo = url->userinfo();
  return choice;
}

// ---------------------------------------------------------------- connections

namespace {

struct Target {
  std::string scheme, host, port, hostHeader, requestTarget, url;
};

// Splits a URL into what the dialer and the head need. The fragment is left out of the request
// target, and an empty path with the query q=1 gives /?q=1. host_address has no brackets around an
// IPv6 address, as the dialer wants, while encoded_host keeps them, as the Host header needs.
Expected<Target> parseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail("parse " + quote(text) + ": invalid URL");
  Target t;
  t.scheme = lowerAscii(u->scheme());
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported protocol scheme " + quote(u->scheme()));
  t.host = u->host_address();
  if (t.host.empty()) return fail("parse " + quote(text) + ": no host in request URL");
  std::string defaultPort = t.scheme == "https" ? "443" : "80";
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : defaultPort;
  t.hostHeader = std::string(u->encoded_host());
  if (t.port != defaultPort) t.hostHeader += ":" + t.port;
  t.requestTarget = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.requestTarget += "?" + std::string(u->encoded_query());
  t.url = std::string(text);
  return t;
}

}  // namespace

// The most a connection's read buffer holds: a whole answer head (at most
// 1 MiB) and a piece of body, or one read step; chunk lines and trailers
// beyond it fail the read.
constexpr std::size_t headLimit = 1 << 20;
constexpr std::size_t bufferLimit = headLimit + (64 << 10);
// How long an answer may take to show once a request could not be written
// whole: one sent before the server closed is already on its way.
constexpr auto earlyAnswerWait = std::chrono::seconds(2);

// One connection with everything that must live as long as its socket. Member order matters: tls
// refers to sock and sending has the kernel asked about it, so both are declared after sock and
// destroyed before it.
struct Conn {
  explicit Conn(asio::io_context& ioc) : sock(ioc), buf(bufferLimit) {}
  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::vector<std::uint8_t> wbuf;
  std::string key;
  Clock::time_point idleSince;
  bool reused = false;
  bool nonBlocking = false;  // reads of the socket return rather than wait
  // The body going out, counted as delivered; ends before the socket closes.
  std::unique_ptr<Delivered::Body> sending;

  // Abandons the connection: a reset rather than a closing handshake, so that
  // what the send buffer still holds is dropped instead of going on filling
  // the link after its phase (on a slow link that is seconds of data).
  void abort() {
    boost::system::error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    close();
  }

  void close() {
    // Ending the body asks the kernel for its last acknowledged count, which needs the socket
    // still open.
    sending.reset();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  template <class Buffers>
  Task<std::tuple<boost::system::error_code, std::size_t>> write(const Buffers& b) {
    if (tls) co_return co_await asio::async_write(*tls, b, AllAtOnce{}, nothrow);
    co_return co_await asio::async_write(sock, b, AllAtOnce{}, nothrow);
  }
  template <class Buffers>
  Task<std::tuple<boost::system::error_code, std::size_t>> readSome(const Buffers& b) {
    if (tls) co_return co_await tls->async_read_some(b, nothrow);
    co_return co_await sock.async_read_some(b, nothrow);
  }
  template <class Parser>
  Task<std::tuple<boost::system::error_code, std::size_t>> readHeader(Parser& p) {
    if (tls) co_return co_await http::async_read_header(*tls, buf, p, nothrow);
    co_return co_await http::async_read_header(sock, buf, p, nothrow);
  }
  template <class Parser>
  Task<std::tuple<boost::system::error_code, std::size_t>> readParsed(Parser& p) {
    if (tls) co_return co_await http::async_read_some(*tls, buf, p, nothrow);
    co_return co_await http::async_read_some(sock, buf, p, nothrow);
  }
};

// The pool and the settings shared by a client's sends. Responses hold it as well, so a connection
// can still be given back after the client object is gone. idle, idleTotal and the reaper are
// guarded by mu; idleTotal equals the sum of the list lengths, so each push, pop or swap must
// adjust it.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpProfile profile;
  ProxyConfig proxies;
  ssl::context tlsContext{ssl::context::tls_client};

  std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  std::size_t idleTotal = 0;
  // Closes connections that sat idle too long; armed while any are idle, and
  // touched only under mu (its destructor cancels a wait in flight). Made on
  // the engine, it also makes a static client end before the engine does.
  asio::steady_timer reaper{engine()};
  bool reaperArmed = false;

  // Takes the connection used last, from the back, as it is the least likely to have been closed
  // by the server. Ones past idleTimeout are closed on the way, and an emptied list is erased so
  // that the map holds no dead keys. Returns null when the caller has to dial.
  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      --idleTotal;
      if (Clock::now() - c->idleSince < profile.idleTimeout) {
        if (it->second.empty()) idle.erase(it);
        c->reused = true;
        return c;
      }
      c->close();
    }
    if (it != idle.end() && it->second.empty()) idle.erase(it);
    return nullptr;
  }

  // A connection over either limit is closed rather than put in place of another. Stamping and
  // pushing under the lock keeps each list ordered by idleSince, oldest first, which reap relies
  // on.
  void put(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    auto& list = idle[c->key];
    if (idleTotal >= profile.maxIdle || list.size() >= profile.maxIdlePerHost) {
      if (list.empty()) idle.erase(c->key);
      c->close();
      return;
    }
    c->idleSince = Clock::now();
    list.push_back(std::move(c));
    ++idleTotal;
    if (!reaperArmed) armReaper();
  }

  // Caller holds mu.
  void armReaper() {
    reaperArmed = true;
    // Checks every quarter of the timeout, but no more often than each 10 ms: a timeout of 60 s is
    // checked every 15 s. A connection may thus sit somewhat past its time, and take tests the age
    // itself. The weak pointer below keeps a waiting timer from holding the pool alive.
    reaper.expires_after(std::max<std::chrono::nanoseconds>(profile.idleTimeout / 4, std::chrono::milliseconds(10)));
    reaper.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->reap();
    });
  }

  void reap() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      // The oldest is in front, so the first one still fresh ends the search of its list.
      while (!list.empty() && now - list.front()->idleSince >= profile.idleTimeout) {
        list.front()->close();
        list.pop_front();
        --idleTotal;
      }
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    reaperArmed = false;
    if (idleTotal > 0) armReaper();
  }

  void closeIdle() {
    std::map<std::string, std::deque<std::unique_ptr<Conn>>> gone;
    {
      std::lock_guard lock(mu);
      // Swapped out under the lock and closed after it, so that closing many sockets does not hold
      // up other tasks.
      gone.swap(idle);
      idleTotal = 0;
      reaper.cancel();
      reaperArmed = false;
    }
    for (auto& [k, list] : gone) {
      for (auto& c : list) c->close();
    }
  }

  Task<Expected<std::unique_ptr<Conn>>> dial(Ctx ctx, const Target& t, const ProxyChoice& proxy, const std::string& key);
  Task<Expected<void>> proxyConnect(Conn& c, const Ctx& ctx, const Target& t, const ProxyChoice& proxy);
  Task<Expected<void>> startTls(Conn& c, const Ctx& ctx, const Target& t);
};

// ---------------------------------------------------------------- errors

namespace {

std::string methodWord(std::string_view method) {
  std::string m = lowerAscii(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// The cause of a failed step: the context's own error when it ended, else the system's.
Error stepError(const Ctx& ctx, std::string_view what, const boost::system::error_code& ec) {
  if (ctx->done()) return *ctx->err();
  Error cause = systemError(ec);
  // Beast's own errors share one category, so any of its codes serves to recognise it.
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    // The answer broke HTTP's framing, or outgrew what we hold of it.
    bool limit = ec == http::error::header_limit || ec == http::error::body_limit ||
                 ec == http::error::buffer_overflow;
    cause = Error(cause.message(), limit ? Error::Kind::tooLarge : Error::Kind::protocol);
  }
  return Error::wrap(std::string(what) + ": ", cause);
}

}  // namespace

Task<Expected<std::unique_ptr<Conn>>> HttpClient::Impl::dial(Ctx ctx, const Target& t, const ProxyChoice& proxy,
                                                            const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  // The dial limit covers name lookup and connecting together; the proxy tunnel below runs under
  // ctx alone and TLS has a limit of its own.
  auto dialCtx = ctx->withTimeout(profile.dialTimeout);
  std::string host = t.host, port = t.port;
  if (!proxy.empty()) {
    auto hp = splitHostPortLoose(proxy.hostPort);
    host = hp ? hp->first : proxy.hostPort;
    port = hp ? hp->second : "80";
  }
  ORV_CO_TRY_ASSIGN(auto ends, co_await resolve(dialCtx, host, port));
  auto c = std::make_unique<Conn>(engine());
  c->key = key;
  {
    CancelGuard guard(dialCtx, ex, [&c] { c->close(); });
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& ep : ends) {
      if (dialCtx->done()) break;
      // A failed attempt leaves the socket open, perhaps for the other address family; closing it
      // lets async_connect open a new one for this address.
      c->sock.close(ec);
      std::tie(ec) = co_await c->sock.async_connect(ep, nothrow);
      if (!ec) break;
    }
    // The context is tested besides ec because the limit may pass just as a connect succeeds, with
    // the guard's close already on its way.
    if (ec || dialCtx->done()) {
      co_return std::unexpected(stepError(dialCtx, "dial tcp " + joinHostPort(host, port), ec));
    }
  }
  boost::system::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);

  // The tunnel comes first, since TLS with the target runs inside it. Plain http through a proxy
  // needs neither; the proxy gets the whole URL in the request line instead.
  if (!proxy.empty() && t.scheme == "https") ORV_CO_TRY(co_await proxyConnect(*c, ctx, t, proxy));
  if (t.scheme == "https") ORV_CO_TRY(co_await startTls(*c, ctx, t));
  co_return c;
}

// Asks an HTTP proxy for a tunnel to the target.
Task<Expected<void>> HttpClient::Impl::proxyConnect(Conn& c, const Ctx& ctx, const Target& t, const ProxyChoice& proxy) {
  auto ex = co_await asio::this_coro::executor;
  CancelGuard guard(ctx, ex, [&c] { c.close(); });
  std::string hp = joinHostPort(t.host, t.port);
  std::string head = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (!proxy.userInfo.empty()) head += "Proxy-Authorization: Basic " + base64(proxy.userInfo) + "\r\n";
  head += "\r\n";
  auto [wec, wn] = co_await c.write(asio::buffer(head));
  if (wec) co_return std::unexpected(stepError(ctx, "proxyconnect tcp", wec));
  http::response_parser<http::empty_body> p;
  // A successful answer to CONNECT has no body, whatever its headers say: what follows the head
  // belongs to the tunnel.
  p.skip(true);
  auto [rec, rn] = co_await c.readHeader(p);
  if (rec) co_return std::unexpected(stepError(ctx, "proxyconnect tcp", rec));
  if (p.get().result_int() != 200) {
    co_return fail("proxyconnect tcp: " + std::to_string(p.get().result_int()) + " " + std::string(p.get().reason()));
  }
  co_return Expected<void>{};
}

Task<Expected<void>> HttpClient::Impl::startTls(Conn& c, const Ctx& ctx, const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.sock, tlsContext);
  // Server name indication carries host names only, not IP addresses. The certificate is checked
  // against the target's host, also when a proxy sits in between.
  if (!isIpLiteral(t.host)) SSL_set_tlsext_host_name(c.tls->native_handle(), t.host.c_str());
  c.tls->set_verify_mode(ssl::verify_peer);
  c.tls->set_verify_callback(ssl::host_name_verification(t.host));
  auto tlsCtx = ctx->withTimeout(profile.tlsHandshakeTimeout);
  CancelGuard guard(tlsCtx, ex, [&c] { c.close(); });
  auto [ec] = co_await c.tls->async_handshake(ssl::stream_base::client, nothrow);
  if (ec) {
    // Only the handshake's own limit has passed; when ctx has ended too, stepError reports that
    // instead.
    if (tlsCtx->done() && !ctx->done()) co_return fail(Error("tls: handshake timeout", Error::Kind::deadlineExceeded));
    co_return std::unexpected(stepError(ctx, "tls", ec));
  }
  co_return Expected<void>{};
}

// ---------------------------------------------------------------- responses

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Conn> conn;
  http::response_parser<http::buffer_body> parser;
  Ctx ctx;
  std::string what;  // "Get \"url\"" for messages
  bool raw = false;         // body read straight from the socket
  std::uint64_t remaining = 0;
  bool done = false;
  // Set by a read error; later reads fail and close does not pool the connection.
  bool broken = false;
  bool reusable = true;
  std::size_t readStep = 0;  // the least a read asks the socket for
  std::uint64_t socketReads = 0;
  std::vector<std::uint8_t> scratch;  // what skip reads into where no thread buffer serves
  std::optional<CancelGuard> guard;  // after conn: gone before it

  Error fail(const Error& cause) const { return Error::wrap(what + ": ", cause); }

  // A socket read of a raw body gave nothing; the body is broken from here.
  Error rawReadFailed(const boost::system::error_code& ec) {
    broken = true;
    // Our own close on cancellation may read as EOF: the context's error comes first.
    if (!ctx->done() && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
      return fail(Error("unexpected EOF", Error::Kind::io));
    }
    return fail(stepError(ctx, "read", ec));
  }

  // The head has been read: the body is framed and the response handed out.
  static HttpResponsePtr ready(std::unique_ptr<Impl> impl, const asio::any_io_executor& ex) {
    // Three framings: a message complete with its head has no body to read; one with
    // Content-Length is read straight from the socket, remaining counting down; chunked bodies and
    // ones that end with the connection go through the parser.
    if (impl->parser.is_done()) {
      impl->done = true;
    } else if (!impl->parser.chunked() && impl->parser.content_length()) {
      impl->raw = true;
      impl->remaining = *impl->parser.content_length();
    }
    Conn* c = impl->conn.get();
    // The bare pointer holds because close drops the guard before it gives the connection away.
    impl->guard.emplace(impl->ctx, ex, [c] { c->abort(); });
    return std::make_unique<HttpResponse>(std::move(impl));
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() { close(); }

int HttpResponse::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string HttpResponse::statusText() const {
  auto reason = impl_->parser.get().reason();
  std::string text = std::to_string(status()) + " ";
  if (reason.empty()) return text + std::string(http::obsolete_reason(impl_->parser.get().result()));
  return text + std::string(reason);
}

std::uint64_t HttpResponse::socketReads() const { return impl_->socketReads; }

std::string HttpResponse::header(std::string_view name) const {
  auto& h = impl_->parser.get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string() : std::string(it->value());
}

// Returns 0 at the end of the body, or for an empty buf. A raw body is served from the
// connection's buffer first, where the head's read may have left its beginning, and then from the
// socket; want never exceeds remaining, so bytes past this body are not taken.
Task<Expected<std::size_t>> HttpResponse::read(std::span<std::uint8_t> buf) {
  auto& r = *impl_;
  if (r.done || buf.empty()) co_return std::size_t{0};
  if (r.broken || !r.conn) co_return std::unexpected(r.fail(Error("read on closed response body")));
  if (r.raw) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.remaining));
    std::size_t n = 0;
    // With a readStep of 64 KiB, a 4 KiB read asks for 64 KiB and hands out 4; if all of it
    // arrives, the next 15 calls of that size need no socket read.
    if (r.conn->buf.size() == 0 && buf.size() < r.readStep) {
      // A small read still takes a full step from the socket: the rest waits
      // in the connection's buffer for the next calls.
      auto step = static_cast<std::size_t>(std::min<std::uint64_t>(r.readStep, r.remaining));
      ++r.socketReads;
      auto [ec, got] = co_await r.conn->readSome(r.conn->buf.prepare(step));
      r.conn->buf.commit(got);
      if (ec && got == 0) co_return std::unexpected(r.rawReadFailed(ec));
    }
    if (r.conn->buf.size() > 0) {
      n = asio::buffer_copy(asio::buffer(buf.data(), want), r.conn->buf.data());
      r.conn->buf.consume(n);
    } else {
      ++r.socketReads;
      auto [ec, got] = co_await r.conn->readSome(asio::buffer(buf.data(), want));
      n = got;
      // An error that comes with bytes is not reported yet: the bytes are returned and the next
      // read meets the error.
      if (ec && n == 0) co_return std::unexpected(r.rawReadFailed(ec));
    }
    r.remaining -= n;
    if (r.remaining == 0) r.done = true;
    co_return n;
  }
  auto& body = r.parser.get().body();
  boost::system::error_code ec;
  std::size_t n = 0;
  // A step of the parser may consume only framing (chunk sizes): go on until
  // body bytes arrive or the body ends.
  while (n == 0 && !ec && !r.done) {
    body.data = buf.data();
    body.size = buf.size();
    std::size_t consumed = 0;
    std::tie(ec, consumed) = co_await r.conn->readParsed(r.parser);
    // The parser lowers body.size by what it stored. need_buffer only says that buf is full, which
    // is no failure here.
    n = buf.size() - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (r.parser.is_done()) r.done = true;
  }
  if (ec) {
    // Bytes decoded before the failure are still returned; broken makes the next read fail.
    r.broken = true;
    if (n > 0) co_return n;
    if (!r.ctx->done() && (ec == http::error::partial_message || ec == asio::error::eof)) {
      co_return std::unexpected(r.fail(Error("unexpected EOF", Error::Kind::io)));
    }
    co_return std::unexpected(r.fail(stepError(r.ctx, "read", ec)));
  }
  co_return n;
}

// A body read only to be counted lands in this thread's drop buffer, read
// the moment the socket has data. Nothing suspends between the read and its
// return, so no other read of this thread can write the buffer meanwhile.
Task<Expected<std::size_t>> HttpResponse::skip(std::size_t max) {
  auto& r = *impl_;
  // The shortcut reads the socket itself, so it serves raw bodies without TLS; the others are read
  // into scratch and dropped.
  if (!threadBuffersServe || !r.raw || !r.conn || r.conn->tls) {
    if (r.scratch.empty()) r.scratch.resize(r.readStep);
    co_return co_await read(std::span(r.scratch.data(), std::min(max, r.scratch.size())));
  }
  if (r.done || max == 0) co_return std::size_t{0};
  if (r.broken) co_return std::unexpected(r.fail(Error("read on closed response body")));
  auto& c = *r.conn;
  std::size_t want = std::min({max, r.readStep, dropBufferBytes});
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, r.remaining));
  std::size_t n = 0;
  if (c.buf.size() > 0) {
    n = std::min(want, c.buf.size());
    c.buf.consume(n);
  } else {
    boost::system::error_code ec;
    // Set once per connection: read_some must return would_block rather than hold the engine's
    // thread. Asio's asynchronous calls work on such a socket too, so it can go back to the pool.
    if (!c.nonBlocking) {
      c.sock.non_blocking(true, ec);
      if (ec) co_return std::unexpected(r.rawReadFailed(ec));
      c.nonBlocking = true;
    }
    // The pause comes before the read, because between the read and the return nothing may
    // suspend.
    if (turnSpent()) co_await yieldTurn();
    for (;;) {
      n = c.sock.read_some(asio::buffer(threadDropBuffer(), want), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      turnWaited();
      auto [waited] = co_await c.sock.async_wait(tcp::socket::wait_read, nothrow);
      if (waited) {
        ec = waited;
        break;
      }
    }
    ++r.socketReads;
    turnMoved(n);
    if (ec && n == 0) co_return std::unexpected(r.rawReadFailed(ec));
  }
  r.remaining -= n;
  if (r.remaining == 0) r.done = true;
  co_return n;
}

// Stops at limit without an error. A longer body is then left unfinished, so close drops its
// connection instead of pooling it.
Task<Expected<std::string>> HttpResponse::readAll(std::size_t limit) {
  std::string out;
  std::vector<std::uint8_t> chunk(16384);
  while (out.size() < limit) {
    std::size_t want = std::min(chunk.size(), limit - out.size());
    ORV_CO_TRY_ASSIGN(auto n, co_await read(std::span(chunk.data(), want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  co_return out;
}

void HttpResponse::close() {
  if (!impl_ || !impl_->conn) return;
  auto& r = *impl_;
  r.guard.reset();
  // Only a connection standing at the end of an answer may be reused; otherwise the next request
  // would read the rest of this body as its answer. keep_alive is false when the server means to
  // close.
  if (r.done && !r.broken && r.reusable && r.parser.get().keep_alive() && !r.ctx->done()) {
    r.client->put(std::move(r.conn));
  } else {
    r.conn->close();
    r.conn.reset();
  }
}

// ---------------------------------------------------------------- client

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() { impl_->closeIdle(); }

std::shared_ptr<HttpClient> HttpClient::make(HttpProfile profile) {
  return make(profile, profile.proxyFromEnvironment ? ProxyConfig::fromEnvironment() : ProxyConfig());
}

std::shared_ptr<HttpClient> HttpClient::make(HttpProfile profile, ProxyConfig proxies) {
  auto impl = std::make_unique<Impl>();
  impl->profile = profile;
  impl->proxies = std::move(proxies);
  trustSystemRoots(impl->tlsContext.native_handle());
  impl->tlsContext.set_verify_mode(ssl::verify_peer);
  return std::make_shared<HttpClient>(std::move(impl));
}

void HttpClient::closeIdleConnections() { impl_->closeIdle(); }

std::size_t HttpClient::idleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idleTotal;
}

namespace {

// The request line and headers. A header that could split the head is refused.
Expected<std::string> requestHead(const HttpRequest& req, const Target& target, const ProxyChoice& proxy,
                                  std::int64_t length) {
  // A proxy gets the whole URL and its credentials for plain http. For https the head travels
  // inside the tunnel to the target, so it has the short form and must not carry the proxy's
  // credentials; proxyConnect sent those.
  const bool viaProxy = !proxy.empty() && target.scheme == "http";
  std::string head = req.method + " ";
  head += viaProxy ? req.url : target.requestTarget;
  head += " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\nUser-Agent: orvalent/" + std::string(version) + "\r\n";
  // These methods state a length of 0 too, so that the server knows there is no body to wait for.
  if (length > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (viaProxy && !proxy.userInfo.empty()) {
    head += "Proxy-Authorization: Basic " + base64(proxy.userInfo) + "\r\n";
  }
  for (const auto& [k, v] : req.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return fail("invalid header field " + quote(k));
    }
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  return head;
}

std::unique_ptr<HttpResponse::Impl> newResponse(const std::shared_ptr<HttpClient::Impl>& client, const Ctx& ctx,
                                                const std::string& what) {
  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->client = client;
  impl->ctx = ctx;
  impl->what = what;
  // Capped at the buffer's limit, since preparing more than that in the connection's buffer would
  // throw.
  impl->readStep = std::min(client->profile.readBufferSize, bufferLimit);
  impl->parser.header_limit(headLimit);
  impl->parser.body_limit(boost::none);
  return impl;
}

// A body from a reader or a piece source, written piece by piece. Fails when
// the source runs dry before length, and closes the connection then; else the
// write's own outcome.
Task<Expected<boost::system::error_code>> writeStreamedBody(Conn& c, const HttpRequest& req, std::int64_t length,
                                                            std::size_t step) {
  if (!req.bodyPiece && c.wbuf.size() < step) c.wbuf.resize(step);
  // Cuts the step to whole segments: 65536 with segments of 1448 becomes 45 times 1448, or 65160.
  // TLS records add bytes of their own, so there the step stays. wbuf was sized for the uncut step
  // and is still large enough.
  if (!c.tls) step = wholeSegments(step, segmentBytes(c.sock.native_handle()));
  boost::system::error_code ec;
  std::int64_t left = length;
  while (!ec && left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(step)));
    // Two pieces where the source's first falls short (the end of its block),
    // so that the write still ends where a segment does.
    std::array<asio::const_buffer, 2> pieces;
    std::size_t got = 0;
    if (req.bodyPiece) {
      for (auto& p : pieces) {
        if (got == want) break;
        auto piece = req.bodyPiece(want - got);
        // Cuts a source that gives more than asked, so that left cannot go below zero.
        piece = piece.first(std::min(piece.size(), want - got));
        if (piece.empty()) break;
        p = asio::buffer(piece.data(), piece.size());
        got += piece.size();
      }
    } else {
      got = std::min(req.bodyReader(std::span(c.wbuf.data(), want)), want);
      pieces[0] = asio::buffer(c.wbuf.data(), got);
    }
    // The head promised length bytes; with fewer, the server would go on waiting, so the
    // connection cannot be used any further.
    if (got == 0) {
      c.close();
      co_return fail("http: ContentLength=" + std::to_string(length) + " with Body length " +
                     std::to_string(length - left));
    }
    left -= static_cast<std::int64_t>(got);
    // Before the write: the peer may acknowledge part of it before the write returns.
    if (c.sending) c.sending->wrote(static_cast<std::int64_t>(got));
    std::size_t n = 0;
    std::tie(ec, n) = co_await c.write(pieces);
  }
  co_return ec;
}

// A body held in memory goes out with the head in one write and is not counted in delivered. For a
// streamed one, counting starts before the head is written, because the base must be the
// acknowledged count before the head, whose size is then subtracted.
Task<Expected<boost::system::error_code>> writeRequest(Conn& c, const std::string& head, const HttpRequest& req,
                                                       std::int64_t length, bool streamed, std::size_t step) {
  if (!streamed) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
    auto [ec, n] = co_await c.write(bufs);
    co_return ec;
  }
  if (req.delivered) c.sending = req.delivered->start(c.sock.native_handle(), static_cast<std::int64_t>(head.size()));
  auto [ec, n] = co_await c.write(asio::buffer(head));
  if (ec) co_return ec;
  co_return co_await writeStreamedBody(c, req, length, step);
}

// A server may answer before it has read the whole body (a refusal, a limit)
// and close: true when that answer, already here, is what the request got.
Task<bool> earlyAnswer(Conn& c, HttpResponse::Impl& response, const Ctx& reqCtx) {
  // Without the limit, a server that neither answers nor closes would hold the request. The head
  // read lands in the response's own parser, so true means the response is ready to be handed out.
  auto ex = co_await asio::this_coro::executor;
  auto earlyCtx = reqCtx->withTimeout(earlyAnswerWait);
  CancelGuard earlyGuard(earlyCtx, ex, [&c] { c.abort(); });
  auto [ec, n] = co_await c.readHeader(response.parser);
  co_return !ec;
}

// The wait for the answer's head, with the first byte's hooks on the way.
Task<boost::system::error_code> readResponseHead(Conn& c, HttpResponse::Impl& response, const HttpRequest& req,
                                                 const Ctx& headCtx, bool stamped) {
  auto ex = co_await asio::this_coro::executor;
  CancelGuard headGuard(headCtx, ex, [&c] { c.abort(); });
  boost::system::error_code ec;
  if (req.onFirstByte) {
    FirstByte first;
    // Bytes already in the buffer mean that the answer has begun, and waiting on the socket could
    // miss them.
    if (c.buf.size() == 0) {
      first = co_await awaitFirstByte(c.sock, stamped);
      ec = first.ec;
    }
    if (!ec) req.onFirstByte();
    if (stamped) {
      if (!ec && first.roundTrip) req.onKernelRoundTrip(*first.roundTrip);
      KernelTimes::stop(c.sock.native_handle());
    }
  }
  std::size_t n = 0;
  if (!ec) std::tie(ec, n) = co_await c.readHeader(response.parser);
  co_return ec;
}

// Tells the limits apart: only headCtx ended means the head's own timeout, while the end of the
// request's context goes through stepError. Without a head timeout both are the same context, so
// the first test cannot hold.
Error headError(const Ctx& reqCtx, const Ctx& headCtx, const boost::system::error_code& ec) {
  if (headCtx->done() && !reqCtx->done()) {
    return Error("timeout awaiting response headers", Error::Kind::deadlineExceeded);
  }
  if (!reqCtx->done() && (ec == http::error::end_of_stream || ec == asio::error::eof)) {
    return Error("EOF", Error::Kind::io);
  }
  return stepError(reqCtx, "read", ec);
}

}  // namespace

// One exchange, from URL to answer head. The coroutine keeps ctx and req by value, since the
// buffers being written refer to the request across suspensions. Failures are wrapped with the
// method and URL.
Task<Expected<HttpResponsePtr>> HttpClient::send(Ctx ctx, HttpRequest req) {
  auto ex = co_await asio::this_coro::executor;
  std::string what = methodWord(req.method) + " " + quote(req.url);
  auto wrap = [&](const Error& e) { return std::unexpected(Error::wrap(what + ": ", e)); };
  auto target = parseTarget(req.url);
  if (!target) co_return wrap(target.error());
  auto proxy = impl_->proxies.choose(target->scheme, target->host, target->port);
  if (!proxy) co_return wrap(proxy.error());
  // Connections are shared only between requests with the same scheme, host, port and proxy: for
  // https to h through p on 3128 the key ends in h:443|p:3128, and in h:443| without a proxy.
  std::string key = target->scheme + "://" + joinHostPort(target->host, target->port) + "|" + proxy->hostPort;
  // The total limit goes on after send returns: the response keeps reqCtx, so reading the body
  // falls under it too.
  Ctx reqCtx = impl_->profile.totalTimeout.count() > 0 ? ctx->withTimeout(impl_->profile.totalTimeout) : ctx;
  const bool streamed = static_cast<bool>(req.bodyReader) || static_cast<bool>(req.bodyPiece);
  const std::int64_t length = streamed ? req.contentLength : static_cast<std::int64_t>(req.body.size());
  auto head = requestHead(req, *target, *proxy, length);
  if (!head) co_return wrap(head.error());
  // A step of zero would make each piece empty, which reads as a source run dry.
  const std::size_t step = std::max<std::size_t>(impl_->profile.writeBufferSize, 1);

  for (int attempt = 0;; ++attempt) {
    if (reqCtx->done()) co_return wrap(*reqCtx->err());
    std::unique_ptr<Conn> conn = impl_->take(key);
    if (!conn) {
      auto dialed = co_await impl_->dial(reqCtx, *target, *proxy, key);
      if (!dialed) co_return wrap(dialed.error());
      conn = std::move(*dialed);
    }
    // A reused connection may have been closed by the server while idle: such a
    // request is sent again once on a new connection if nothing came back.
    bool canRetry = conn->reused && !streamed && attempt == 0;
    auto impl = newResponse(impl_, reqCtx, what);
    Conn& c = *conn;
    impl->conn = std::move(conn);
    CancelGuard guard(reqCtx, ex, [&c] { c.abort(); });

    bool stamped = req.onKernelRoundTrip && req.onFirstByte && KernelTimes::start(c.sock.native_handle());
    auto written = co_await writeRequest(c, *head, req, length, streamed, step);
    if (!written) co_return wrap(written.error());
    boost::system::error_code ec = *written;
    if (ec && !reqCtx->done()) {
      bool answered = co_await earlyAnswer(c, *impl, reqCtx);
      if (answered) {
        impl->reusable = false;  // the rest of the request was never sent
        c.sending.reset();
        co_return HttpResponse::Impl::ready(std::move(impl), ex);
      }
    }
    if (ec) {
      // Leaving the iteration destroys the guard, then impl with its failed connection. Streamed
      // bodies are excluded because their source has already been read from.
      if (canRetry && !reqCtx->done()) continue;
      co_return wrap(stepError(reqCtx, "write", ec));
    }
    if (req.onWritten) req.onWritten();

    const auto headTimeout = impl_->profile.responseHeaderTimeout;
    Ctx headCtx = headTimeout.count() > 0 ? reqCtx->withTimeout(headTimeout) : reqCtx;
    ec = co_await readResponseHead(c, *impl, req, headCtx, stamped);
    if (ec) {
      // These mean that the server closed without answering; a timeout or a malformed answer is
      // not sent again.
      bool nothingBack = ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::end_of_stream;
      if (canRetry && nothingBack && !headCtx->done()) continue;
      co_return wrap(headError(reqCtx, headCtx, ec));
    }
    // Answered: the whole body has arrived.
    c.sending.reset();
    // ready sets the response's own guard before this one ends, so the connection is watched
    // without a gap.
    co_return HttpResponse::Impl::ready(std::move(impl), ex);
  }
}

}  // namespace orvalent::net
