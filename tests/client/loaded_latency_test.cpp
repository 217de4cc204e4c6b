#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "orvalent/client/loaded_latency.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Scripted time: a wait jumps to its wake-up time; a probe takes the time its
// script line says, then answers or fails.
class ScriptedClock : public MeasureClock {
 public:
  nanoseconds t = 5s;  // the loop must work relative to its start
  nanoseconds now() override { return t; }
  net::Task<void> waitUntil(net::Ctx, net::SignalPtr, nanoseconds at) override {
    t = std::max(t, at);
    co_return;
  }
};

struct Step {
  nanoseconds takes;
  bool answers = true;
};

struct Loop {
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  net::Ctx ctx = net::Context::background()->withCancel();
  std::deque<Step> script;
  std::vector<nanoseconds> startedAt;  // since the loop's start
  int resets = 0;
  std::shared_ptr<LoadedLatency> out = std::make_shared<LoadedLatency>();

  void go(nanoseconds warmUpEnd) {
    const nanoseconds origin = clock->t;
    LoadedProbeFn probe = [this, origin](net::Ctx c) -> net::Task<Expected<nanoseconds>> {
      startedAt.push_back(clock->t - origin);
      if (script.empty()) {
        // The phase ends while this probe is out: it counts for nothing.
        ctx->cancel();
        co_return fail("canceled");
      }
      Step s = script.front();
      script.pop_front();
      clock->t += s.takes;
      if (!s.answers) co_return fail("timed out");
      (void)c;
      co_return s.takes;
    };
    auto f = net::spawn(probeUnderLoad(ctx, out, probe, [this] { ++resets; }, warmUpEnd, clock));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
};

TEST(LoadedLatency, ProbesEveryTenthOfASecondFromTheEndOfTheWarmUp) {
  Loop r;
  r.script = {
      {3ms},                 // uncounted: opens the connection at once
      {20ms}, {30ms},        // 1.0 s, 1.1 s
      {250ms},               // 1.2 s: overruns two slots
      {2s, false},           // 1.5 s: unanswered within the limit
      {40ms}, {10ms},        // 3.6 s, 3.7 s
  };
  r.go(1s);
  const std::vector<nanoseconds> want = {0ms, 1000ms, 1100ms, 1200ms, 1500ms, 3600ms, 3700ms, 3800ms};
  EXPECT_EQ(r.startedAt, want);
  EXPECT_EQ(r.resets, 1);
  auto f = r.out->final();
  ASSERT_TRUE(f.has_value());
  // 10, 20, 30, 40, 250: the monitor's rules (the sample at n/2, mean step).
  EXPECT_EQ(*f, (results::Latency{.median = 30, .p95 = 250, .jitter = 117.5, .samples = 5, .timeouts = 1}));
}

TEST(LoadedLatency, LiveFiguresAppearWithTheFirstProbeAndNoneWithoutOne) {
  Loop quiet;
  quiet.script = {{1ms}};
  quiet.go(1s);  // the phase ends during the first counted probe
  EXPECT_FALSE(quiet.out->live().has_value());
  EXPECT_FALSE(quiet.out->final().has_value());

  LoadedLatency l;
  l.timedOut();
  EXPECT_EQ(l.live(), (results::Latency{.timeouts = 1}));
  l.add(12.25);
  EXPECT_EQ(l.live(), (results::Latency{.median = 12.25, .p95 = 12.25, .samples = 1, .timeouts = 1}));
  EXPECT_EQ(l.final(), l.live());
}

}  // namespace
}  // namespace orvalent::client
