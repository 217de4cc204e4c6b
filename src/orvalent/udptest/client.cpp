#include "orvalent/udptest/client.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>

#include "orvalent/base/random.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/net/kernel_times.hpp"
#include "orvalent/net/netutil.hpp"
#include "orvalent/net/task_scope.hpp"
#include "orvalent/udptest/stamped.hpp"
#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using net::nothrow;

constexpr std::int64_t maxRate = 100'000;
constexpr std::int64_t minSize = 44;
constexpr std::int64_t maxSize = 1400;
constexpr int socketBuffer = 4 << 20;
constexpr std::chrono::nanoseconds minTick = 5ms;
constexpr std::chrono::nanoseconds progressPeriod = 250ms;
constexpr double minLateWaitNs = 500e6;
constexpr double maxLateWaitNs = 3e9;
constexpr int summaryAttempts = 5;
constexpr std::chrono::nanoseconds summaryWait = 400ms;
constexpr std::size_t receiveBuffer = 2048;
// Asking the server to take the test: a server that answers does so within
// a round trip; one that never does (an older one) costs the test this much.
constexpr int admissionAttempts = 3;
constexpr std::chrono::nanoseconds admissionWait = 250ms;

std::unexpected<Error> ctxError(const net::Ctx& ctx) { return fail(ctx->err().value_or(Error::canceled())); }

// What run and its receive task share; held by both, so neither outlives it.
struct LossTest {
  explicit LossTest(const asio::any_io_executor& ex)
      : sock(ex), replyWake(ex) {}

  udp::socket sock;
  Clock::time_point start;
  std::uint64_t testId = 0;
  Receiver rx;
  std::optional<SendStamps> stamps;  // set where the kernel stamps this socket's datagrams
  std::optional<Summary> slot;  // at most one summary, filled by the task, taken by run
  asio::steady_timer replyWake;  // cancelled when a summary lands in the slot or a status comes
};

// What run waits for: a summary, or the server's status of the test.
bool wakes(Accepted a) { return a == Accepted::summary || a == Accepted::status; }

std::int64_t since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Resolves target and connects the socket, so that only the target's datagrams reach it.
net::Task<Expected<void>> open(const net::Ctx& ctx, udp::socket& sock, const std::string& target) {
  ORV_CO_TRY_ASSIGN(auto hp, splitHostPort(target));
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  std::optional<net::CancelGuard> guard;
  guard.emplace(ctx, ex, [&resolver] { resolver.cancel(); });
  auto [ec, endpoints] = co_await resolver.async_resolve(hp.first, hp.second, nothrow);
  guard.reset();
  if (ctx->done()) co_return ctxError(ctx);
  if (ec) co_return fail(net::systemError(ec));
  boost::system::error_code err = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    sock.close(ignored);
    if (sock.open(entry.endpoint().protocol(), err)) continue;
    if (!sock.connect(entry.endpoint(), err)) co_return Expected<void>{};
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return fail(net::systemError(err));
}

// The kernel's stamps and datagrams of the test's socket.
class KernelSource final : public StampSource {
 public:
  KernelSource(net::NativeSocket fd, Clock::time_point start) : fd_(fd), start_(start) {}
  void takeSent(const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got) override {
    net::KernelTimes::takeNumbered(fd_, got);
  }
  net::KernelTimes::Datagram receive(std::span<std::uint8_t> buf) override {
    return net::KernelTimes::receive(fd_, buf);
  }
  std::chrono::nanoseconds stampNow() override { return net::KernelTimes::now(); }
  std::int64_t testNow() override { return since(start_); }

 private:
  net::NativeSocket fd_;
  Clock::time_point start_;
};

// The receive task where the kernel stamps datagrams: round trips run from a
// probe's entry into the network to its echo's arrival, free of this
// program's wake-ups. Runs on the same strand as the sends, so every send
// stamp an echo needs is in the error queue by the time the echo is read.
net::Task<void> stampedLoop(std::shared_ptr<LossTest> s) {
  std::array<std::uint8_t, receiveBuffer> buf;
  KernelSource src(s->sock.native_handle(), s->start);
  auto ex = co_await asio::this_coro::executor;
  try {
    for (;;) {
      // Send stamps also wake this wait (as errors), with nothing to read.
      auto [ec] = co_await s->sock.async_wait(udp::socket::wait_read, nothrow);
      if (ec == asio::error::operation_aborted || !s->sock.is_open()) break;
      for (bool more = true; more;) {
        auto b = readStamped(src, s->rx, s->slot, s->testId, *s->stamps, buf);
        if (b.reply) s->replyWake.cancel();
        more = b.full;
        // A full batch: let the sends in before reading on (the wait above
        // would not wake again for datagrams already queued).
        if (more) co_await asio::post(ex, asio::use_awaitable);
        if (!s->sock.is_open()) co_return;
      }
    }
  } catch (...) {
  }
}

// The receive task: sorts incoming datagrams until run closes the socket.
net::Task<void> loop(std::shared_ptr<LossTest> s) {
  if (s->stamps) {
    auto stamped = stampedLoop(s);
    co_await std::move(stamped);
    co_return;
  }
  std::array<std::uint8_t, receiveBuffer> buf;
  try {
    for (;;) {
      auto [ec, n] = co_await s->sock.async_receive(asio::buffer(buf), nothrow);
      std::int64_t at = since(s->start);
      if (ec == asio::error::operation_aborted || !s->sock.is_open()) break;
      if (ec) {
        // On a connected socket this is how an unreachable port shows.
        std::lock_guard lock(s->rx.mu);
        s->rx.refused = true;
        continue;
      }
      if (wakes(accept(s->rx, s->slot, s->testId, std::span(buf.data(), n), at))) s->replyWake.cancel();
    }
  } catch (...) {
  }
}

// Gives the first scheduled tick after now.
Clock::time_point nextTick(Clock::time_point t, std::chrono::nanoseconds period, Clock::time_point now) {
  t += period;
  if (t <= now) t += ((now - t) / period + 1) * period;
  return t;
}

struct Params {
  std::string target;
  std::int64_t rate = 0;
  std::int64_t size = 0;
  std::chrono::nanoseconds duration{0};
};

// The server has answered the admission request.
bool answered(const LossTest& s) {
  std::lock_guard lock(s.rx.mu);
  return s.rx.status.has_value() || s.rx.refused;
}

// Why the server does not count the test, once it has said so.
std::optional<std::string> notCounted(const LossTest& s) {
  std::lock_guard lock(s.rx.mu);
  if (!s.rx.status || *s.rx.status == TestStatus::admitted) return std::nullopt;
  if (*s.rx.status == TestStatus::busy) return "the server is too busy for a packet-loss test; try again later";
  return "the server did not count this packet-loss test; try again later";
}

// The figures of a test the server would not count: what came back is
// shown, the loss is not known.
Outcome notMeasured(LossTest& s, std::int64_t sent, std::chrono::nanoseconds sending, const Params& p, std::string why) {
  std::lock_guard lock(s.rx.mu);
  Outcome o = figures(s.rx, sent, std::nullopt, p.rate, p.size, sending);
  o.notMeasured = std::move(why);
  o.lossPct = -1;
  o.upLossPct = -1;
  o.downLossPct = -1;
  return o;
}

// The test is asked for before its first probe, so that every probe the
// server sees is counted. No answer: an older server that opens a test with
// its first probe. The probes are marked either way: a server that knows the
// mark never opens a test with one, so it never counts a test from midway.
net::Task<Expected<void>> askAdmission(const net::Ctx& ctx, const std::shared_ptr<LossTest>& s,
                                       std::vector<std::uint8_t>& buf) {
  auto ex = co_await asio::this_coro::executor;
  putHeader(buf, Header{Kind::admissionRequest, s->testId, 0, 0});
  net::CancelGuard onCtx(ctx, ex, [s] { s->replyWake.cancel(); });
  for (int i = 0; i < admissionAttempts && !answered(*s); ++i) {
    if (ctx->done()) co_return ctxError(ctx);
    if (s->stamps) s->stamps->handedOverOther();
    auto [ec, n] = co_await s->sock.async_send(asio::buffer(buf), nothrow);
    if (ec && s->stamps) s->stamps->notHandedOver();
    if (!answered(*s) && !ctx->done()) {
      s->replyWake.expires_after(admissionWait);
      co_await s->replyWake.async_wait(nothrow);
    }
  }
  if (ctx->done()) co_return ctxError(ctx);
  co_return Expected<void>{};
}

// The pace of the probes and how many have gone.
struct Probes {
  std::int64_t rate = 0;
  std::int64_t burst = 0;  // the most sent at once
  std::chrono::nanoseconds tick{0};
  Clock::time_point start;  // of sending
  std::int64_t sent = 0;
};

// Probes at rate a second, their sending timed from now.
Probes probesAt(std::int64_t rate) {
  return Probes{rate, std::max<std::int64_t>(rate / 20, 1),
                std::max(std::chrono::nanoseconds(1'000'000'000 / rate), minTick), Clock::now()};
}

// Sends the probes due by now, a burst at most.
net::Task<void> sendDue(LossTest& s, std::vector<std::uint8_t>& buf, Probes& pr) {
  double elapsed = std::chrono::duration<double>(Clock::now() - pr.start).count();
  auto due = static_cast<std::int64_t>(std::floor(elapsed * static_cast<double>(pr.rate))) + 1;
  std::int64_t limit = std::min(pr.sent + pr.burst, due);
  while (pr.sent < limit) {
    putHeader(buf, Header{Kind::probe, s.testId, static_cast<std::uint32_t>(pr.sent), since(s.start),
                          flagOpenedByRequest});
    // A failed send still counts: the probe is lost on the way up.
    if (s.stamps) s.stamps->handedOver(static_cast<std::uint32_t>(pr.sent));
    auto [ec, n] = co_await s.sock.async_send(asio::buffer(buf), nothrow);
    if (ec && s.stamps) s.stamps->notHandedOver();
    ++pr.sent;
  }
}

// Sends probes, and reports progress, until the duration is over or finish
// is raised. Gives an outcome only where the test ends early: cancelled, or
// not counted by the server.
net::Task<std::optional<Expected<Outcome>>> sendProbes(const net::Ctx& ctx, const net::SignalPtr& finish, LossTest& s,
                                                       std::vector<std::uint8_t>& buf, Probes& pr, const Params& p,
                                                       const std::function<void(const Progress&)>& onProgress) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  net::CancelGuard onCtx(ctx, ex, [&timer] { timer.cancel(); });
  std::optional<net::CancelGuard> onFinish;
  if (finish) onFinish.emplace(finish, ex, [&timer] { timer.cancel(); });

  auto now = Clock::now();
  auto nextSend = now + pr.tick;
  auto nextProgress = now + progressPeriod;
  co_await sendDue(s, buf, pr);
  for (;;) {
    if (ctx->done()) co_return ctxError(ctx);
    if (finish && finish->raised()) co_return std::nullopt;
    if (auto why = notCounted(s)) co_return notMeasured(s, pr.sent, Clock::now() - pr.start, p, *why);
    timer.expires_at(std::min(nextSend, nextProgress));
    co_await timer.async_wait(nothrow);
    if (ctx->done()) co_return ctxError(ctx);
    if (finish && finish->raised()) co_return std::nullopt;
    now = Clock::now();
    if (now >= nextProgress) {
      nextProgress = nextTick(nextProgress, progressPeriod, now);
      if (onProgress) onProgress(s.rx.progress(now - pr.start, pr.sent, pr.rate));
    }
    if (now >= nextSend) {
      nextSend = nextTick(nextSend, pr.tick, now);
      if (p.duration > std::chrono::nanoseconds::zero() && now - pr.start >= p.duration) co_return std::nullopt;
      co_await sendDue(s, buf, pr);
    }
  }
}

// How long late echoes are waited for: three times the slowest round trip so
// far, within bounds.
std::chrono::nanoseconds lateWait(const LossTest& s) {
  double maxRtt = 0;
  {
    std::lock_guard lock(s.rx.mu);
    maxRtt = s.rx.maxRtt;
  }
  double lateNs = std::clamp(std::trunc(3 * maxRtt * 1e6), minLateWaitNs, maxLateWaitNs);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(lateNs));
}

// Asks for the server's summary until it comes or the server says it does
// not count the test. The request carries the probes' padding, so it is as
// large as a probe.
net::Task<Expected<void>> askSummary(const net::Ctx& ctx, const std::shared_ptr<LossTest>& s,
                                     std::vector<std::uint8_t>& buf) {
  auto ex = co_await asio::this_coro::executor;
  putHeader(buf, Header{Kind::summaryRequest, s->testId, 0, 0});
  net::CancelGuard onCtx(ctx, ex, [s] { s->replyWake.cancel(); });
  for (int i = 0; i < summaryAttempts; ++i) {
    if (ctx->done()) co_return ctxError(ctx);
    if (s->stamps) s->stamps->handedOverOther();
    auto [ec, n] = co_await s->sock.async_send(asio::buffer(buf), nothrow);
    if (ec && s->stamps) s->stamps->notHandedOver();
    if (!s->slot && !notCounted(*s) && !ctx->done()) {
      s->replyWake.expires_after(summaryWait);
      co_await s->replyWake.async_wait(nothrow);
    }
    if (ctx->done()) co_return ctxError(ctx);
    if (s->slot || notCounted(*s)) break;
  }
  co_return Expected<void>{};
}

// The figures of the test, with the summary if one came.
Expected<Outcome> testOutcome(LossTest& s, std::int64_t sent, std::chrono::nanoseconds sending, const Params& p) {
  if (auto why = notCounted(s)) return notMeasured(s, sent, sending, p, *why);
  std::optional<Summary> summary = std::exchange(s.slot, std::nullopt);

  std::unique_lock lock(s.rx.mu);
  if (s.rx.received == 0 && !summary) {
    return fail("UDP test to " + p.target + " failed: " + (s.rx.refused ? "port unreachable" : "no reply") +
                    " (is UDP port open and forwarded?)",
                s.rx.refused ? Error::Kind::refused : Error::Kind::unreachable);
  }
  return figures(s.rx, sent, summary, p.rate, p.size, sending);
}

// Admission, sending, the late-echo wait, the summary exchange and the figures.
net::Task<Expected<Outcome>> exchange(net::Ctx ctx, net::SignalPtr finish, std::shared_ptr<LossTest> s, Params p,
                                      std::function<void(const Progress&)> onProgress) {
  // One buffer for the whole test; a probe only rewrites the header.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(p.size));
  (void)secureRandom(std::span(buf).subspan(headerSize));

  // Awaitables are made apart from the co_await: g++ 12 mishandles temporaries inside one.
  auto admission = askAdmission(ctx, s, buf);
  ORV_CO_TRY(co_await std::move(admission));
  if (auto why = notCounted(*s)) co_return notMeasured(*s, 0, {}, p, *why);

  // Sending is timed from here, after the admission's round trips.
  Probes probes = probesAt(p.rate);
  auto sendingProbes = sendProbes(ctx, finish, *s, buf, probes, p, onProgress);
  if (auto ended = co_await std::move(sendingProbes)) co_return std::move(*ended);
  const auto sending = Clock::now() - probes.start;

  // The finish signal no longer counts for the late echoes.
  auto late = net::waitFor(ctx, nullptr, lateWait(*s));
  if (co_await std::move(late) == net::WaitResult::done) co_return ctxError(ctx);

  auto summary = askSummary(ctx, s, buf);
  ORV_CO_TRY(co_await std::move(summary));
  co_return testOutcome(*s, probes.sent, sending, p);
}

}  // namespace

net::Task<Expected<Outcome>> run(net::Ctx ctx, net::SignalPtr finish, std::string target, std::int64_t rate,
                                 std::int64_t size, std::chrono::nanoseconds duration,
                                 std::function<void(const Progress&)> onProgress) {
  if (rate < 1 || rate > maxRate) co_return fail("rate " + std::to_string(rate) + " out of range");
  auto ex = co_await asio::this_coro::executor;

  std::shared_ptr<LossTest> s;
  try {
    s = std::make_shared<LossTest>(ex);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  {
    auto opening = open(ctx, s->sock, target);
    ORV_CO_TRY(co_await std::move(opening));
  }
  size = std::clamp(size, minSize, maxSize);
  boost::system::error_code ignored;
  s->sock.set_option(asio::socket_base::receive_buffer_size(socketBuffer), ignored);
  s->sock.set_option(asio::socket_base::send_buffer_size(socketBuffer), ignored);
  std::array<std::uint8_t, 8> id{};
  if (auto r = secureRandom(id); !r) {
    s->sock.close(ignored);
    co_return fail(r.error());
  }
  s->testId = getU64(id.data());
  if (net::KernelTimes::startNumbered(s->sock.native_handle())) {
    try {
      s->stamps.emplace();
    } catch (const std::exception&) {
      net::KernelTimes::stop(s->sock.native_handle());
    }
  }
  s->start = Clock::now();

  // From here every way out closes the socket and waits for the receive task.
  Expected<Outcome> result = fail("packet-loss test did not run");
  auto receiving = net::TaskScope::make(ctx);
  try {
    receiving->spawnOn(ex, loop(s));
    Params params{std::move(target), rate, size, duration};
    auto task = exchange(ctx, finish, s, std::move(params), std::move(onProgress));
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    result = fail(e.what());
  } catch (...) {
    result = fail("packet-loss test failed");
  }
  s->sock.close(ignored);
  co_await receiving->end();
  co_return result;
}

}  // namespace orvalent::udptest
