#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "orvalent/client/measure.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Scripted time: a wait jumps straight to its wake-up time (late by what the
// test asks), running the test's events that fall due on the way; an event
// that ends the context or raises the signal ends the wait at its own time.
class ScriptedClock : public MeasureClock {
 public:
  nanoseconds origin = 7s;  // measurements must work relative to their start
  nanoseconds t = origin;
  std::map<nanoseconds, nanoseconds> lateness;  // wake-up time -> how late
  std::multimap<nanoseconds, std::function<void()>> events;

  nanoseconds elapsed() const { return t - origin; }
  nanoseconds now() override { return t; }

  net::Task<void> waitUntil(net::Ctx ctx, net::SignalPtr finish, nanoseconds at) override {
    nanoseconds wake = at;
    if (auto it = lateness.find(at - origin); it != lateness.end()) wake += it->second;
    while (!events.empty() && origin + events.begin()->first <= wake) {
      auto fn = std::move(events.begin()->second);
      t = std::max(t, origin + events.begin()->first);
      events.erase(events.begin());
      fn();
      if (ctx->done() || finish->raised()) co_return;
    }
    t = std::max(t, wake);
    co_return;
  }
};

// A counter that moves at slow Mbit/s until switchAt, then at fast Mbit/s,
// after base bytes counted before the measurement began.
struct Profile {
  double slow = 10, fast = 100;
  nanoseconds switchAt = 0s;
  std::int64_t base = 5000;

  std::int64_t at(nanoseconds e) const {
    auto bytes = [](double mbit, nanoseconds d) { return static_cast<std::int64_t>(mbit * 1e6 / 8 * d.count() / 1e9); };
    if (e <= switchAt) return base + bytes(slow, e);
    return base + bytes(slow, switchAt) + bytes(fast, e - switchAt);
  }
};

struct Outcome {
  Expected<results::Transfer> result = fail("did not run");
  std::vector<std::pair<nanoseconds, double>> samples;
};

struct Bench {
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  net::Ctx ctx = net::Context::background()->withCancel();
  net::SignalPtr finish = net::Signal::make();
  Profile profile;
  std::function<void(nanoseconds)> onTick;

  Outcome run(nanoseconds duration) {
    Outcome out;
    ByteCount bytes = [this] { return profile.at(clock->elapsed()); };
    SampleFn sample = [this, &out](nanoseconds e, double mbps) {
      out.samples.emplace_back(e, mbps);
      if (onTick) onTick(e);
    };
    auto f = net::spawn(measure(ctx, finish, duration, bytes, sample, clock));
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "measurement did not end";
      std::abort();
    }
    out.result = f.get();
    return out;
  }
};

double mbps(std::int64_t bytes, nanoseconds d) { return static_cast<double>(bytes) * 8 / (d.count() / 1e9) / 1e6; }

TEST(Measure, WarmUpThreshold) {
  struct Case {
    nanoseconds duration, want;
  } cases[] = {{1s, 200ms}, {10s, 2s}, {15s, 3s}, {60s, 3s}, {0s, 3s}, {2500ms, 500ms}};
  for (const auto& c : cases) EXPECT_EQ(warmUp(c.duration), c.want) << c.duration.count();
}

TEST(Measure, TimedRunRatesFromTheWarmUpMarkerToTheLastSample) {
  // The rate switches at the warm-up threshold, so a final rate that kept the
  // warm-up in would come out well below the fast rate.
  struct Case {
    nanoseconds duration, warm;
  } cases[] = {{10s, 2s}, {1s, 200ms}, {20s, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.count());
    Bench b;
    b.profile.switchAt = c.warm;
    auto out = b.run(c.duration);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    std::size_t ticks = static_cast<std::size_t>(c.duration / 100ms);
    ASSERT_EQ(out.samples.size(), ticks);
    for (std::size_t i = 0; i < ticks; ++i) ASSERT_EQ(out.samples[i].first, (i + 1) * 100ms);
    EXPECT_EQ(b.clock->elapsed(), c.duration);  // ended on the tick that reached the duration
    // During the first second the rate is taken against the initial sample
    // (base included), later over the last ten intervals.
    EXPECT_DOUBLE_EQ(out.samples[0].second, 10);
    if (c.warm >= 1s) {
      auto i = static_cast<std::size_t>((c.warm + 500ms) / 100ms) - 1;
      EXPECT_DOUBLE_EQ(out.samples[i].second, 55);
    }
    const auto& r = *out.result;
    EXPECT_DOUBLE_EQ(r.mbps, 100);
    EXPECT_DOUBLE_EQ(r.seconds, c.duration.count() / 1e9);
    EXPECT_EQ(r.bytes, b.profile.at(c.duration));
    ASSERT_EQ(r.series.size(), ticks);
    EXPECT_DOUBLE_EQ(r.series.front()[0], 0.1);
    EXPECT_DOUBLE_EQ(r.series.back()[0], c.duration.count() / 1e9);
  }
}

TEST(Measure, EndedEarlyCountsWarmUpOnlyWhenTooLittleFollowsIt) {
  struct Case {
    nanoseconds finishAt, last;
    bool fromMarker;
  } cases[] = {{2350ms, 2300ms, false}, {2650ms, 2600ms, true}, {2550ms, 2500ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finishAt.count());
    Bench b;
    b.profile.switchAt = 2s;
    b.clock->events.emplace(c.finishAt, [&b] { b.finish->raise(); });
    auto out = b.run(10s);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.samples.back().first, c.last);
    // Noticed at once: the loop did not wait for the next tick.
    EXPECT_EQ(b.clock->elapsed(), c.finishAt);
    const auto& r = *out.result;
    double want = c.fromMarker ? 100 : std::round(mbps(b.profile.at(c.last) - b.profile.base, c.last) * 100) / 100;
    EXPECT_DOUBLE_EQ(r.mbps, want);
    EXPECT_DOUBLE_EQ(r.seconds, c.last.count() / 1e9);
    EXPECT_EQ(r.bytes, b.profile.at(c.last));
  }
}

TEST(Measure, FinishBeforeTheFirstTick) {
  for (bool before : {true, false}) {
    Bench b;
    if (before) {
      b.finish->raise();
    } else {
      b.clock->events.emplace(50ms, [&b] { b.finish->raise(); });
    }
    auto out = b.run(10s);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(*out.result, (results::Transfer{.mbps = 0, .bytes = b.profile.base, .seconds = 0, .series = {}}));
  }
}

TEST(Measure, CancellationEndsTheMeasurementAtOnceWithTheContextsError) {
  Bench b;
  b.clock->events.emplace(1050ms, [&b] { b.ctx->cancel(); });
  auto out = b.run(10s);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().is(Error::Kind::canceled));
  EXPECT_EQ(out.samples.size(), 10u);
  EXPECT_EQ(b.clock->elapsed(), 1050ms);
}

TEST(Measure, LateTicksAreSkippedAndCarryTheirOwnTime) {
  Bench b;
  b.profile.slow = b.profile.fast = 100;
  // A slow callback at 300 ms keeps the loop busy past the 400 and 500 ms
  // ticks; the wake-up for 1 s comes 30 ms late.
  b.onTick = [&b](nanoseconds e) {
    if (e == 300ms) b.clock->t += 250ms;
  };
  b.clock->lateness[1s] = 30ms;
  auto out = b.run(1500ms);
  ASSERT_TRUE(out.result.has_value());
  std::vector<nanoseconds> times;
  for (auto& [t, rate] : out.samples) {
    times.push_back(t);
    EXPECT_NEAR(rate, 100, 1e-9) << t.count();
  }
  EXPECT_EQ(times, (std::vector<nanoseconds>{100ms, 200ms, 300ms, 600ms, 700ms, 800ms, 900ms, 1030ms, 1100ms, 1200ms,
                                             1300ms, 1400ms, 1500ms}));
  EXPECT_DOUBLE_EQ(out.result->mbps, 100);
}

TEST(Measure, UnlimitedRunKeepsEverySampleButThinsTheSeries) {
  Bench b;
  b.profile.switchAt = 3s;
  b.clock->events.emplace(600s + 50ms, [&b] { b.finish->raise(); });
  auto out = b.run(0s);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.samples.size(), 6000u);
  const auto& r = *out.result;
  ASSERT_EQ(r.series.size(), 300u);
  EXPECT_DOUBLE_EQ(r.series[0][0], 0.1);
  EXPECT_DOUBLE_EQ(r.series[1][0], 2.1);
  EXPECT_DOUBLE_EQ(r.series[299][0], 598.1);
  EXPECT_DOUBLE_EQ(r.mbps, 100);
  EXPECT_DOUBLE_EQ(r.seconds, 600);
}

TEST(Measure, ZeroByteCounterGivesZeroRates) {
  Bench b;
  b.profile.slow = b.profile.fast = 0;
  auto out = b.run(1s);
  ASSERT_TRUE(out.result.has_value());
  for (auto& s : out.samples) EXPECT_EQ(s.second, 0);
  EXPECT_EQ(out.result->mbps, 0);
  EXPECT_EQ(out.result->bytes, b.profile.base);
}

// The real clock's wait must end on the signal or the context, not on the tick.
TEST(SteadyClock, WaitEndsOnTheSignalTheContextOrTheTime) {
  auto clock = steadyClock();
  for (int which : {0, 1, 2}) {
    auto ctx = net::Context::background()->withCancel();
    auto finish = net::Signal::make();
    nanoseconds at = clock->now() + (which == 2 ? nanoseconds(20ms) : nanoseconds(1h));
    auto f = net::spawn(clock->waitUntil(ctx, finish, at));
    if (which == 0) finish->raise();
    if (which == 1) ctx->cancel();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << which;
    f.get();
    if (which == 2) {
      EXPECT_GE(clock->now(), at);
    }
  }
}

}  // namespace
}  // namespace orvalent::client
