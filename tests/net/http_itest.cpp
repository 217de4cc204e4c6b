#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "orvalent/net/engine.hpp"
#include "orvalent/net/http.hpp"
#include "support/env.hpp"
#include "support/http_peer.hpp"
#include "support/tls_cert.hpp"
#include "support/await.hpp"

namespace orvalent::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::reply;

using orvalent::testing::await;

struct Fetched {
  int status = 0;
  std::string statusText, body;
};

Task<Expected<Fetched>> fetch(HttpClientPtr client, Ctx ctx, HttpRequest req) {
  auto resp = co_await client->send(ctx, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  Fetched f{(*resp)->status(), (*resp)->statusText(), {}};
  auto body = co_await (*resp)->readAll();
  if (!body) co_return std::unexpected(body.error());
  f.body = *body;
  co_return f;
}

Expected<Fetched> get(HttpClientPtr client, std::string url, Ctx ctx = Context::background()) {
  return await(fetch(client, ctx, HttpRequest{.url = std::move(url)}));
}

HttpClientPtr directClient(HttpProfile p = {}) { return HttpClient::make(p, ProxyConfig()); }

TEST(HttpClient, ReadsBodiesOfEveryFramingAndReusesTheConnection) {
  HttpPeer peer([](const PeerRequest& r) {
    if (r.target == "/chunked") {
      return PeerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
    }
    if (r.target == "/empty") return reply(204, "");
    return reply(200, "body of " + r.target);
  });
  auto client = directClient();
  for (const char* path : {"/a", "/chunked", "/empty", "/b?x=1"}) {
    auto f = get(client, peer.url() + path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    if (std::string(path) == "/chunked") {
      EXPECT_EQ(f->body, "hello world");
    } else if (std::string(path) == "/empty") {
      EXPECT_EQ(f->status, 204);
      EXPECT_EQ(f->body, "");
    } else {
      EXPECT_EQ(f->body, std::string("body of ") + path);
    }
  }
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(client->idleConnections(), 1u);
  client->closeIdleConnections();
  EXPECT_EQ(client->idleConnections(), 0u);
}

TEST(HttpClient, CloseDelimitedBodyAndStatusTexts) {
  HttpPeer peer([](const PeerRequest& r) {
    if (r.target == "/eof") return PeerReply{"HTTP/1.1 200 OK\r\n\r\nuntil the end", true};
    if (r.target == "/noreason") return PeerReply{"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n"};
    return reply(404, "");
  });
  auto client = directClient();
  auto eof = get(client, peer.url() + "/eof");
  ASSERT_TRUE(eof.has_value()) << eof.error().message();
  EXPECT_EQ(eof->body, "until the end");
  auto nf = get(client, peer.url() + "/x");
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(nf->statusText, "404 Not Found");
  EXPECT_EQ(get(client, peer.url() + "/noreason")->statusText, "503 Service Unavailable");
}

TEST(HttpClient, SendsAgainWhenAReusedConnectionWasClosed) {
  // The peer closes every connection after answering without saying so.
  HttpPeer peer([](const PeerRequest&) {
    auto r = reply(200, "ok");
    r.close = true;
    return r;
  });
  auto client = directClient();
  ASSERT_TRUE(get(client, peer.url() + "/1").has_value());
  auto second = get(client, peer.url() + "/2");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(HttpClient, CancellationAndTimeLimitsEndRequestsPromptly) {
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/partial") {
      PeerReply p{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"};
      p.stall = true;
      return p;
    }
    if (!once.exchange(true)) arrived.set_value();
    PeerReply p;
    p.stall = true;
    return p;
  });
  auto client = directClient();
  auto ctx = Context::background()->withCancel();
  auto pending = spawn(fetch(client, ctx, HttpRequest{.url = peer.url() + "/stall"}));
  arrived.get_future().wait();
  ctx->cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Get \"" + peer.url() + "/stall\": context canceled");
  EXPECT_TRUE(r.error().is(Error::Kind::canceled));

  auto headLimited = directClient(HttpProfile{.responseHeaderTimeout = 100ms});
  auto h = get(headLimited, peer.url() + "/stall");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "Get \"" + peer.url() + "/stall\": timeout awaiting response headers");
  EXPECT_TRUE(h.error().is(Error::Kind::deadlineExceeded));

  // The total limit covers the body too.
  auto totalLimited = directClient(HttpProfile{.totalTimeout = 200ms});
  auto t = get(totalLimited, peer.url() + "/partial");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(Error::Kind::deadlineExceeded)) << t.error().message();
  EXPECT_EQ(totalLimited->idleConnections(), 0u);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  unsigned short port;
  {
    HttpPeer closed([](const PeerRequest&) { return reply(200, ""); });
    port = closed.port();
  }
  auto r = get(directClient(), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().is(Error::Kind::refused));
}

TEST(HttpClient, StreamsABodyOfDeclaredLengthAndTracesTheExchange) {
  HttpPeer peer([](const PeerRequest& r) {
    return reply(200, std::to_string(r.bodySize) + " " + r.headers.at("content-length") + " " +
                          r.headers.at("content-type"));
  });
  auto client = directClient(HttpProfile{.writeBufferSize = 65536});
  constexpr std::int64_t total = 5 * 1024 * 1024 + 3;
  std::int64_t handed = 0;
  std::vector<std::string> events;
  HttpRequest req{.method = "POST", .url = peer.url() + "/up",
                  .headers = {{"Content-Type", "application/octet-stream"}}};
  req.contentLength = total;
  req.bodyReader = [&](std::span<std::uint8_t> p) {
    std::size_t k = std::min<std::size_t>(p.size(), 1000);
    std::fill_n(p.begin(), k, 0xAB);
    handed += static_cast<std::int64_t>(k);
    return k;
  };
  req.onWritten = [&] { events.push_back("written"); };
  req.onFirstByte = [&] { events.push_back("first byte"); };
  auto f = await(fetch(client, Context::background(), req));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->body, std::to_string(total) + " " + std::to_string(total) + " application/octet-stream");
  EXPECT_EQ(handed, total);
  EXPECT_EQ(events, (std::vector<std::string>{"written", "first byte"}));
}

TEST(HttpClient, KernelRoundTripsSpanThePeersDelayAndOnlyTheRequestItTimes) {
  // The peer answers each request after a known pause; the kernel's round trip
  // is never less, and a connection reused for another request carries no
  // stamps of the earlier one.
  constexpr auto pause = 30ms;
  HttpPeer peer([&](const PeerRequest&) {
    std::this_thread::sleep_for(pause);  // the delay under test, not a wait for anything
    return reply(200, "pong");
  });
  auto client = directClient();
  std::vector<std::chrono::nanoseconds> kernel, user;
  for (int i = 0; i < 3; ++i) {
    std::chrono::steady_clock::time_point written, first;
    HttpRequest req{.url = peer.url() + "/ping"};
    req.onWritten = [&] { written = std::chrono::steady_clock::now(); };
    req.onFirstByte = [&] { first = std::chrono::steady_clock::now(); };
    req.onKernelRoundTrip = [&](std::chrono::nanoseconds rtt) { kernel.push_back(rtt); };
    auto f = await(fetch(client, Context::background(), req));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->body, "pong");
    user.push_back(first - written);
  }
  EXPECT_EQ(peer.connections(), 1u);
#ifdef __linux__
  ASSERT_EQ(kernel.size(), 3u) << "Linux stamps the probe's packets";
#else
  if (kernel.empty()) GTEST_SKIP() << "this system keeps no packet times: probes are timed in the program";
#endif
  for (std::size_t i = 0; i < kernel.size(); ++i) {
    EXPECT_GE(kernel[i], pause) << i;
    // The packets leave before the write returns and arrive before the read
    // wakes, so the kernel's span lies within the program's, give or take the
    // write's return. A stamp left from the earlier exchange would add at least
    // one more pause; how late a busy machine wakes the program is no fault.
    EXPECT_LT(kernel[i], user[i] + pause / 2) << i;
  }
}

TEST(HttpClient, SendsABodyHandedOutInPlaceByteForByte) {
  // 600,002 bytes: a pattern of 300,001 twice, handed out in pieces smaller
  // than asked for and across the pattern's end, as an upload cuts its block.
  std::string pattern(300001, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  std::string want = pattern + pattern;
  HttpPeer peer([want](const PeerRequest& r) { return reply(200, r.body == want ? "same" : "differs"); });
  auto client = directClient(HttpProfile{.writeBufferSize = 65536});
  std::size_t off = 0, asked = 0;
  HttpRequest req{.method = "POST", .url = peer.url() + "/up"};
  req.contentLength = static_cast<std::int64_t>(want.size());
  req.bodyPiece = [&](std::size_t max) {
    asked = std::max(asked, max);
    std::size_t k = std::min({max, std::size_t{40000}, pattern.size() - off});
    auto piece = std::span(reinterpret_cast<const std::uint8_t*>(pattern.data()) + off, k);
    off = (off + k) % pattern.size();
    return piece;
  };
  auto f = await(fetch(client, Context::background(), req));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->body, "same");
  // Never more than the write buffer at a time, cut to whole segments.
  EXPECT_LE(asked, 65536u);
  EXPECT_GT(asked, 32768u);
}

// Reads a body 1 KiB at a time (kept at namespace scope: g++ 12 mishandles
// coroutine lambdas with locals of class type).
struct ReadInPieces {
  std::string body;
  std::uint64_t socketReads = 0;
};

Task<Expected<ReadInPieces>> readInKiB(HttpClientPtr client, std::string url) {
  HttpRequest req{.url = url};
  auto resp = co_await client->send(Context::background(), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  ReadInPieces r;
  std::array<std::uint8_t, 1024> piece;
  for (;;) {
    auto n = co_await (*resp)->read(piece);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    r.body.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  r.socketReads = (*resp)->socketReads();
  co_return r;
}

TEST(HttpClient, SmallReadsTakeTheReadBufferSizeFromTheSocket) {
  std::string body(200 << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 977);
  HttpPeer peer([body](const PeerRequest&) { return reply(200, body); });
  // At most a head's read (64 KiB) of the body comes with the head: well over
  // a hundred 1 KiB pieces are left for the socket.
  for (std::size_t step : {std::size_t{262144}, std::size_t{1024}}) {
    SCOPED_TRACE(step);
    auto r = await(readInKiB(directClient(HttpProfile{.readBufferSize = step}), peer.url() + "/"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->body == body);
    if (step > 1024) {
      EXPECT_LE(r->socketReads, 16u);
    } else {
      EXPECT_GE(r->socketReads, 100u);
    }
  }
}

struct Skipped {
  std::uint64_t bytes = 0;
  std::optional<Error> error;
};

Task<Expected<Skipped>> skipBody(HttpClientPtr client, Ctx ctx, std::string url) {
  HttpRequest req{.url = url};
  auto resp = co_await client->send(ctx, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  Skipped s;
  for (;;) {
    auto n = co_await (*resp)->skip(100000);
    if (!n) {
      s.error = n.error();
      break;
    }
    if (*n == 0) break;
    EXPECT_LE(*n, 100000u);
    s.bytes += *n;
  }
  co_return s;
}

TEST(HttpClient, SkippedBodiesAreCountedToTheByteAndEndAsReadBodiesDo) {
  const std::size_t big = 6 << 20;  // far more than a socket buffer: the reads must wait for data
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/chunked") {
      return PeerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
    }
    if (r.target == "/cut") {
      PeerReply p{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"};
      p.close = true;
      return p;
    }
    if (r.target == "/stall") {
      PeerReply p{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"};
      p.stall = true;
      return p;
    }
    return reply(200, r.target == "/big" ? std::string(big, 'd') : "small");
  });
  auto client = directClient();
  struct Case {
    const char* path;
    std::uint64_t bytes;
    const char* error;  // the end of the message, or none
  };
  for (const Case& c : {Case{"/big", big, nullptr}, Case{"/small", 5, nullptr}, Case{"/chunked", 11, nullptr},
                        Case{"/cut", 10, "unexpected EOF"}}) {
    SCOPED_TRACE(c.path);
    auto s = await(skipBody(client, Context::background(), peer.url() + c.path));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->bytes, c.bytes);
    if (c.error) {
      ASSERT_TRUE(s->error.has_value());
      EXPECT_TRUE(s->error->message().ends_with(c.error)) << s->error->message();
    } else {
      EXPECT_FALSE(s->error.has_value()) << s->error->message();
    }
  }
  // Each body skipped to its end gave the connection back for the next
  // request, whose answer read as before.
  EXPECT_EQ(peer.connections(), 1u);

  // A body that stops coming ends with the request's time limit.
  auto limited = directClient(HttpProfile{.totalTimeout = 200ms});
  auto t = await(skipBody(limited, Context::background(), peer.url() + "/stall"));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->bytes, 10u);
  ASSERT_TRUE(t->error.has_value());
  EXPECT_TRUE(t->error->is(Error::Kind::deadlineExceeded)) << t->error->message();
}

TEST(HttpClient, AnAnswerBeforeTheBodyIsTheAnswer) {
  // The server refuses on the head alone and closes while the body is still
  // being written: the refusal is what the request gets, not a write error.
  HttpPeer peer([](const PeerRequest&) { return reply(200, "read it all"); });
  peer.takeOver = [](const PeerRequest&, boost::asio::ip::tcp::socket& s) {
    std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 14\r\nConnection: close\r\n\r\nbody too large";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(answer), ec);
    return true;
  };
  std::vector<std::uint8_t> block(1 << 20, 'u');
  HttpRequest req{.method = "POST", .url = peer.url() + "/api/upload"};
  req.contentLength = std::int64_t{64} << 20;
  req.bodyPiece = [&block](std::size_t max) { return std::span<const std::uint8_t>(block).first(std::min(max, block.size())); };
  bool written = false;
  req.onWritten = [&written] { written = true; };
  auto client = directClient();
  auto f = await(fetch(client, Context::background(), req));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->status, 413);
  EXPECT_EQ(f->body, "body too large");
  EXPECT_FALSE(written);
  EXPECT_EQ(client->idleConnections(), 0u);  // half a request went out: never reused
}

TEST(HttpClient, RejectsHeaderInjection) {
  HttpPeer peer([](const PeerRequest&) { return reply(200, ""); });
  HttpRequest req{.url = peer.url() + "/", .headers = {{"X-A", "b\r\nX-Evil: 1"}}};
  EXPECT_FALSE(await(fetch(directClient(), Context::background(), req)).has_value());
}

TEST(Proxy, ChoosesByVariablesAndNeverForLoopback) {
  ProxyConfig cfg("proxy.test:3128", "http://user:pa%20ss@sproxy.test:8443",
                  "skip.test, .suffix.test,10.0.0.0/8,*.star.test, port.test:8080, 192.168.1.7");
  struct Case {
    std::string scheme, host, port, want;
  } cases[] = {
      {"http", "speed.test", "80", "proxy.test:3128"},
      {"https", "speed.test", "443", "sproxy.test:8443"},
      {"http", "localhost", "8080", ""},
      {"http", "127.0.0.1", "8080", ""},
      {"http", "::1", "8080", ""},
      {"http", "skip.test", "80", ""},
      {"http", "a.skip.test", "80", ""},
      {"http", "suffix.test", "80", "proxy.test:3128"},
      {"http", "b.suffix.test", "80", ""},
      {"http", "10.1.2.3", "80", ""},
      {"http", "11.1.2.3", "80", "proxy.test:3128"},
      {"http", "x.star.test", "80", ""},
      {"http", "port.test", "8080", ""},
      {"http", "port.test", "80", "proxy.test:3128"},
      {"http", "192.168.1.7", "80", ""},
  };
  for (const auto& c : cases) {
    auto got = cfg.choose(c.scheme, c.host, c.port);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(got->hostPort, c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
  EXPECT_EQ(cfg.choose("https", "speed.test", "443")->userInfo, "user:pa ss");
  EXPECT_EQ(ProxyConfig("", "", "").choose("http", "speed.test", "80")->hostPort, "");
  EXPECT_TRUE(ProxyConfig("x", "", "*").choose("http", "speed.test", "80")->empty());
}

TEST(Proxy, PlainRequestsGoThroughTheProxyInAbsoluteForm) {
  HttpPeer proxy([](const PeerRequest& r) {
    return reply(200, r.target + " " + r.headers.at("host") + " " + r.headers.at("proxy-authorization"));
  });
  auto client = HttpClient::make({}, ProxyConfig("http://u:p@127.0.0.1:" + std::to_string(proxy.port()), "", ""));
  auto f = get(client, "http://orvalent-test.invalid:8080/api/info");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->body, "http://orvalent-test.invalid:8080/api/info orvalent-test.invalid:8080 Basic dTpw");
  // Loopback targets bypass the proxy even when it is set.
  HttpPeer origin([](const PeerRequest& r) { return reply(200, "direct " + r.target); });
  auto direct = get(client, origin.url() + "/x");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->body, "direct /x");
}

// Sets SSL_CERT_FILE while a client is made, so that it trusts the test certificate.
HttpClientPtr trustingClient(ProxyConfig proxies) {
  orvalent::testing::setEnv("SSL_CERT_FILE", testing::testCert().certFile);
  auto client = HttpClient::make({}, std::move(proxies));
  orvalent::testing::unsetEnv("SSL_CERT_FILE");
  return client;
}

TEST(Tls, VerifiesTheServerAgainstTheSystemStore) {
  HttpPeer origin([](const PeerRequest& r) { return reply(200, "secure " + r.target); }, true);
  std::string url = "https://localhost:" + std::to_string(origin.port()) + "/s";
  auto refused = get(directClient(), url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
      << refused.error().message();
  auto ok = get(trustingClient(ProxyConfig()), url);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure /s");
}

TEST(Tls, HttpsGoesThroughAConnectTunnel) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  HttpPeer origin([](const PeerRequest& r) { return reply(200, "tunnelled " + r.headers.at("host")); }, true);
  std::atomic<int> tunnels{0};
  std::string connectTarget;
  HttpPeer proxy([](const PeerRequest&) { return reply(405, ""); });
  proxy.takeOver = [&](const PeerRequest& r, tcp::socket& client) {
    if (r.method != "CONNECT") return false;
    connectTarget = r.target;
    ++tunnels;
    // Only this proxy knows the made-up name: it leads to the test origin.
    tcp::socket up(client.get_executor());
    up.connect(tcp::endpoint(asio::ip::address_v4::loopback(), origin.port()));
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      std::array<char, 16384> buf;
      boost::system::error_code ec;
      for (;;) {
        std::size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buf.data(), n), ec);
        if (ec) break;
      }
      to.shutdown(tcp::socket::shutdown_send, ec);
    };
    std::thread back([&] { pump(up, client); });
    pump(client, up);
    back.join();
    return true;
  };
  auto client = trustingClient(ProxyConfig("", "127.0.0.1:" + std::to_string(proxy.port()), ""));
  auto f = get(client, "https://orvalent-test.invalid/info");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->body, "tunnelled orvalent-test.invalid");
  EXPECT_EQ(connectTarget, "orvalent-test.invalid:443");
  EXPECT_EQ(tunnels.load(), 1);
  client->closeIdleConnections();
}

}  // namespace
}  // namespace orvalent::net
