/*
 * Measures latency while other streams load the link. The outer probeUnderLoad wraps a pinger in
 * two callbacks and hands them to the inner one, which sends one probe at a time on a grid of
 * slots and records each outcome in a shared LoadedLatency. One mutex guards that object's monitor
 * and its prepared live figures, so a sampler can read them while the loop writes.
 */
#include "orvalent/client/loaded_latency.hpp"

#include "orvalent/client/http_clients.hpp"

namespace orvalent::client {

using std::chrono::nanoseconds;

namespace {

results::Latency figuresOf(const PingStats& s) {
  return results::Latency{s.median, s.p95, s.jitter, s.samples, s.timeouts};
}

}  // namespace

void LoadedLatency::add(double ms) {
  std::lock_guard lock(mu_);
  // At 100 ms a probe, the one-second refresh means a new sort once ten more probes have ended.
  m_.add(ms);
  // The live figures keep the monitor's pace of sorting: elapsed is the count.
  live_ = figuresOf(m_.stats(nanoseconds(m_.count + m_.timeouts) * loadedSpacing.count(), false));
}

void LoadedLatency::timedOut() {
  std::lock_guard lock(mu_);
  ++m_.timeouts;
  if (live_) {
    // The other figures stay as the last answered probe left them.
    live_->timeouts = m_.timeouts;
  } else {
    live_ = results::Latency{0, 0, 0, 0, m_.timeouts};
  }
}

std::optional<results::Latency> LoadedLatency::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::optional<results::Latency> LoadedLatency::final() const {
  std::lock_guard lock(mu_);
  if (m_.count == 0 && m_.timeouts == 0) return std::nullopt;
  // The final flag forces a new sort whatever the elapsed time, so zero does here.
  return figuresOf(m_.stats(nanoseconds::zero(), true));
}

net::Task<void> probeUnderLoad(net::Ctx ctx, std::shared_ptr<LoadedLatency> out, LoadedProbeFn probe, ResetFn reset,
                               nanoseconds warmUpEnd, std::shared_ptr<MeasureClock> clock) {
  const nanoseconds start = clock->now();
  {
    // Uncounted: opens the probe's connection while the streams warm up.
    auto warmCtx = ctx->withTimeout(loadedProbeLimit);
    auto warming = probe(warmCtx);
    auto warm = co_await std::move(warming);
    warmCtx->cancel();
    if (!warm && reset) reset();
  }
  nanoseconds next = warmUpEnd;
  for (;;) {
    co_await clock->waitUntil(ctx, nullptr, start + next);
    if (ctx->done()) co_return;
    auto probeCtx = ctx->withTimeout(loadedProbeLimit);
    auto probing = probe(probeCtx);
    auto took = co_await std::move(probing);
    probeCtx->cancel();
    if (ctx->done()) co_return;
    if (took && *took <= loadedProbeLimit) {
      out->add(static_cast<double>(took->count()) / 1e6);
    } else {
      out->timedOut();
      if (reset) reset();
    }
    nanoseconds now = clock->now() - start;
    next += loadedSpacing;
    // Slots already due are skipped, keeping the grid: with next at 300 ms and now at 520 ms, 220
    // / 100 + 1 = 3 slots are added and next becomes 600 ms.
    if (next <= now) next += ((now - next) / loadedSpacing + 1) * loadedSpacing;
  }
}

net::Task<void> probeUnderLoad(net::Ctx ctx, std::shared_ptr<LoadedLatency> out, Settings settings,
                               nanoseconds warmUpEnd) {
  // A client of its own: the probes must not queue behind the streams' requests.
  auto pinger = std::make_shared<Pinger>(newPinger(settings, newTestClient()));
  LoadedProbeFn probe = [pinger](net::Ctx c) { return pinger->once(std::move(c)); };
  ResetFn reset = [pinger] { pinger->reset(); };
  auto loop = probeUnderLoad(std::move(ctx), std::move(out), probe, reset, warmUpEnd, steadyClock());
  co_await std::move(loop);
  pinger->reset();
}

}  // namespace orvalent::client
