#include "orvalent/client/pinger.hpp"

#include <array>
#include <atomic>

#include "orvalent/client/payload.hpp"

namespace orvalent::client {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t pingBodyLimit = 64 * 1024;

// The two trace points of one HTTP probe; 0 while not seen.
struct Stamps {
  std::atomic<Clock::rep> written{0};
  std::atomic<Clock::rep> firstByte{0};
  std::atomic<nanoseconds::rep> kernel{-1};  // the kernel's round trip, where it gave one
};

net::Task<Expected<nanoseconds>> httpProbe(std::string server, net::HttpClientPtr client, net::Ctx ctx) {
  auto stamps = std::make_shared<Stamps>();
  net::HttpRequest req;
  req.url = server + "/api/ping?r=" + nonce();
  // Stored each time: a request sent again on a fresh connection is timed anew.
  req.onWritten = [stamps] { stamps->written.store(Clock::now().time_since_epoch().count()); };
  req.onFirstByte = [stamps] {
    stamps->firstByte.store(Clock::now().time_since_epoch().count());
    stamps->kernel.store(-1);
  };
  // Without the program's wake-ups on either side, where the system stamps packets.
  req.onKernelRoundTrip = [stamps](nanoseconds rtt) { stamps->kernel.store(rtt.count()); };
  ORV_CO_TRY_ASSIGN(auto res, co_await client->send(ctx, std::move(req)));
  // The answer's head timed the probe: a body that breaks afterwards only
  // costs the connection, which close() then drops instead of reusing.
  // So does a body longer than any answer to a ping.
  std::array<std::uint8_t, 4096> sink;
  for (std::size_t total = 0; total < pingBodyLimit;) {
    auto n = co_await res->read(sink);
    if (!n) {
      if (ctx->done()) co_return std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    total += *n;
  }
  res->close();
  auto written = stamps->written.load();
  auto first = stamps->firstByte.load();
  if (written == 0 || first == 0) co_return fail("ping timing unavailable");
  if (auto k = stamps->kernel.load(); k >= 0) co_return nanoseconds(k);
  co_return Clock::duration(first - written);
}

}  // namespace

ProbeFn httpPinger(std::string server, net::HttpClientPtr client) {
  return [server = std::move(server), client = std::move(client)](net::Ctx ctx) {
    return httpProbe(server, client, std::move(ctx));
  };
}

Pinger::Pinger(Settings settings, ProbeFn probe) : settings_(std::move(settings)), probe_(std::move(probe)) {}

Pinger::~Pinger() { reset(); }

Pinger newPinger(const Settings& settings, net::HttpClientPtr client) {
  return Pinger(settings, httpPinger(settings.server, std::move(client)));
}

void Pinger::reset() {
  if (conn_) {
    conn_->close();
    conn_.reset();
  }
  if (connCtx_) {
    connCtx_->cancel();
    connCtx_.reset();
  }
}

net::Task<Expected<nanoseconds>> Pinger::once(net::Ctx ctx) {
  if (settings_.proto == Proto::ws) co_return co_await echo(std::move(ctx));
  co_return co_await probe_(std::move(ctx));
}

net::Task<Expected<nanoseconds>> Pinger::echo(net::Ctx ctx) {
  auto ex = co_await net::asio::this_coro::executor;
  if (!conn_) {
    std::string url = settings_.wsBase() + "/ws?mode=echo";
    auto connCtx = net::Context::background()->withCancel();
    Expected<std::unique_ptr<net::WebSocket>> dialed = fail("not dialed");
    {
      // The probe's context bounds the dial only.
      auto reg = ctx->onDone([connCtx] { connCtx->cancel(); });
      dialed = co_await net::WebSocket::dial(connCtx, url);
    }
    if (!dialed) {
      connCtx->cancel();
      if (ctx->done()) co_return std::unexpected(Error::wrap("dial " + quote(url) + ": ", *ctx->err()));
      co_return std::unexpected(dialed.error());
    }
    conn_ = std::move(*dialed);
    connCtx_ = std::move(connCtx);
  }
  auto& conn = *conn_;
  net::CancelGuard guard(ctx, ex, [&conn] { conn.close(); });
  static constexpr std::uint8_t probe[] = {'p'};
  auto took = co_await conn.roundTrip(probe, false);
  if (!took) co_return std::unexpected(ctx->done() ? *ctx->err() : took.error());
  co_return *took;
}

}  // namespace orvalent::client
