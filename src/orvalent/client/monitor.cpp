/*
 * Keeps running latency figures and drives the probe loop that feeds them. Each answered probe
 * passes through add() into totals, a capped sample store and the current chart bucket. stats()
 * reads the totals directly but reuses its percentiles between sorts. flush() must come before the
 * final stats(), or the last partial bucket would be missing from the series.
 */
#include "orvalent/client/monitor.hpp"

#include <algorithm>
#include <cmath>

#include "orvalent/base/round.hpp"
#include "orvalent/client/downsample.hpp"
#include "orvalent/client/ping.hpp"
#include "orvalent/client/pinger.hpp"

namespace orvalent::client {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

void LatencyMonitor::add(double ms) {
  // count still excludes this probe: the first one replaces the initial 0 of min, which no later
  // value could beat, and adds no jitter.
  if (count == 0 || ms < min) min = ms;
  max = std::max(max, ms);
  if (count > 0) jitterSum += std::abs(ms - last);
  last = ms;
  ++count;
  // Once the store is full, percentiles describe the first 2,000,000 samples, while the other
  // figures go on.
  if (rtts.size() < keep) rtts.push_back(ms);
  bucketSum += ms;
  ++bucketN;
}

double LatencyMonitor::flush(nanoseconds elapsed) {
  // An empty bucket adds no point, so a stretch of time-outs leaves a gap in the series.
  if (bucketN == 0) return 0;
  double mean = bucketSum / static_cast<double>(bucketN);
  series.push_back({round2(secondsOf(elapsed)), round2(mean)});
  bucketSum = 0;
  bucketN = 0;
  return mean;
}

PingStats LatencyMonitor::stats(nanoseconds elapsed, bool final) {
  auto interval = rtts.size() <= smallStore ? refreshSmall : refreshLarge;
  if (final || cachedN == 0 || elapsed - cachedAt >= interval) {
    std::vector<double> sorted(rtts);
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    auto at = [&](double q) {
      if (n == 0) return 0.0;
      // With 10 samples the median is index 5, and p95 and p99 are both index 9.
      auto i = static_cast<std::size_t>(q * static_cast<double>(n));
      return round2(sorted[std::min(i, n - 1)]);
    };
    cached.median = at(0.5);
    cached.p95 = at(0.95);
    cached.p99 = at(0.99);
    cachedAt = elapsed;
    cachedN = static_cast<std::int64_t>(n);
  }
  PingStats s;
  s.median = cached.median;
  s.p95 = cached.p95;
  s.p99 = cached.p99;
  s.min = round2(min);
  s.max = round2(max);
  s.jitter = count > 1 ? round2(jitterSum / static_cast<double>(count - 1)) : 0;
  s.samples = count;
  s.timeouts = timeouts;
  s.seconds = round2(secondsOf(elapsed));
  s.elapsed = secondsOf(elapsed);
  if (final) s.series = downsample(series);
  return s;
}

net::Task<bool> waitOrDone(net::Ctx ctx, net::SignalPtr finish, nanoseconds d) {
  if (d <= nanoseconds::zero()) co_return true;
  auto why = co_await net::waitFor(std::move(ctx), std::move(finish), d);
  co_return why == net::WaitResult::elapsed;
}

net::Task<Expected<PingStats>> runPingMonitor(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                              nanoseconds total, MonitorUpdate update, Settings settings) {
  constexpr nanoseconds probeLimit = 2s;
  constexpr nanoseconds failPause = 500ms;
  constexpr nanoseconds period = 500ms;
  constexpr nanoseconds spacing = 100ms;

  auto p = newPinger(settings, std::move(client));  // resets itself on every way out
  // This uncounted probe must succeed: its failure ends the monitor, while later ones count as
  // time-outs.
  ORV_CO_TRY(co_await p.once(ctx));

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto since = [start] { return std::chrono::duration_cast<nanoseconds>(Clock::now() - start); };
  nanoseconds nextReport = period;
  LatencyMonitor m;
  for (;;) {
    if (ctx->done() || (finish && finish->raised()) || (total > nanoseconds::zero() && since() >= total)) break;
    auto probeCtx = ctx->withTimeout(probeLimit);
    auto d = co_await p.once(probeCtx);
    probeCtx->cancel();
    if (ctx->done()) break;
    if (!d) {
      // This path bypasses the report below, so no update goes out until a probe is answered
      // again.
      ++m.timeouts;
      p.reset();
      co_await waitOrDone(ctx, finish, failPause);
      continue;
    }
    m.add(static_cast<double>(d->count()) / 1e6);
    auto t = since();
    if (t >= nextReport) {
      auto s = m.stats(t, false);
      s.now = round2(m.flush(t));
      if (update) update(s);
      nextReport = t + period;
    }
    // The reply time counts towards the spacing: after 30 ms it waits 70 ms, after 130 ms not at
    // all.
    co_await waitOrDone(ctx, finish, spacing - *d);
  }
  // The end of ctx discards the figures; finish or the total time keeps them.
  if (auto err = ctx->err()) co_return std::unexpected(*err);
  auto t = since();
  m.flush(t);
  if (m.count == 0) co_return fail("no ping replies");
  co_return m.stats(t, true);
}

}  // namespace orvalent::client
