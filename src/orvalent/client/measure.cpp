/*
 * Turns a growing byte counter into transfer rates. measure() wakes on a grid of ticks, stores
 * each reading in a history, and takes from it a live rate over the latest samples and, at the
 * end, one rate without the warm-up. The clock's now() and waitUntil() must share a time base,
 * since ticks are passed as start plus an offset. When ctx ends, its error replaces the figures;
 * finish or the duration leads to a result.
 */
#include "orvalent/client/measure.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "orvalent/base/round.hpp"
#include "orvalent/client/downsample.hpp"

namespace orvalent::client {

using std::chrono::nanoseconds;

namespace {

class SteadyClock final : public MeasureClock {
 public:
  nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  net::Task<void> waitUntil(net::Ctx ctx, net::SignalPtr finish, nanoseconds at) override {
    if (ctx->done() || (finish && finish->raised())) co_return;
    auto ex = co_await net::asio::this_coro::executor;
    net::asio::steady_timer timer(
        ex, std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(at)));
    // The guards refer to the timer, so they are declared after it and destroyed before it.
    net::CancelGuard onDone(ctx, ex, [&timer] { timer.cancel(); });
    std::optional<net::CancelGuard> onRaise;
    if (finish) onRaise.emplace(finish, ex, [&timer] { timer.cancel(); });
    co_await timer.async_wait(net::nothrow);
  }
};

struct Sample {
  nanoseconds t;
  std::int64_t b;
};

// Decimal megabits per second; 0 for an empty span.
double mbps(std::int64_t bytes, nanoseconds span) {
  if (span <= nanoseconds::zero()) return 0;
  return static_cast<double>(bytes) * 8 / secondsOf(span) / 1e6;
}

}  // namespace

std::shared_ptr<MeasureClock> steadyClock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

nanoseconds warmUp(nanoseconds duration) {
  if (duration <= nanoseconds::zero()) return warmUpLimit;
  // A 10 s run warms up for 2 s.
  return std::min(duration / 5, warmUpLimit);
}

net::Task<Expected<results::Transfer>> measure(net::Ctx ctx, net::SignalPtr finish, nanoseconds duration,
                                               ByteCount bytes, SampleFn onSample,
                                               std::shared_ptr<MeasureClock> clock) {
  const nanoseconds threshold = warmUp(duration);
  const nanoseconds start = clock->now();
  std::vector<Sample> history{{nanoseconds::zero(), bytes()}};
  results::Series points;
  std::optional<std::size_t> marker;
  nanoseconds next = sampleInterval;

  for (;;) {
    if (ctx->done()) co_return std::unexpected(*ctx->err());
    if (finish && finish->raised()) break;
    // After a wait the loop starts over, so ctx and finish are tested again before a sample is
    // taken, and an early wake-up just waits again.
    if (clock->now() - start < next) {
      co_await clock->waitUntil(ctx, finish, start + next);
      continue;
    }
    nanoseconds t = clock->now() - start;
    std::int64_t b = bytes();
    history.push_back({t, b});
    // The new sample is already in the history, hence the extra 1: with a window of 10 and 12
    // entries, index 11 is compared with index 1. Until the window is filled, the first sample
    // serves.
    const Sample& ref = history[history.size() > rateWindow ? history.size() - 1 - rateWindow : 0];
    double live = mbps(b - ref.b, t - ref.t);
    points.push_back({secondsOf(t), live});
    if (!marker && t >= threshold) marker = history.size() - 1;
    if (onSample) onSample(t, live);
    if (duration > nanoseconds::zero() && t >= duration) break;
    // Ticks that fell due while the loop was busy are dropped, not caught up:
    // the next one is the first point of the 100 ms grid still ahead.
    next = ((clock->now() - start) / sampleInterval + 1) * sampleInterval;
  }

  const Sample last = history.back();
  Sample from = history.front();
  // A run that ends too soon after the warm-up is rated from its start instead. If finish came
  // before the first tick, both ends are the same sample and the rate is 0.
  if (marker && last.t - history[*marker].t >= leastFinalSpan) from = history[*marker];
  results::Transfer out;
  out.mbps = round2(mbps(last.b - from.b, last.t - from.t));
  out.bytes = last.b;
  out.seconds = round2(secondsOf(last.t));
  out.series = downsample(points);
  co_return out;
}

}  // namespace orvalent::client
