/*
 * Pins down the arithmetic of LatencyMonitor and the early exit of waitOrDone without any network.
 * Samples enter through add, flush closes the current bucket into a series point, and stats
 * derives a record; the elapsed time is passed in, so the tests move the clock by hand. The final
 * flag of stats forces fresh percentiles and includes the series.
 */
#include <gtest/gtest.h>

#include <future>

#include "orvalent/base/round.hpp"
#include "orvalent/client/monitor.hpp"
#include "support/await.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

using orvalent::testing::await;

LatencyMonitor with(std::initializer_list<double> samples) {
  LatencyMonitor m;
  for (double s : samples) m.add(s);
  return m;
}

TEST(LatencyMonitor, FinalFiguresOverAllSamples) {
  auto m = with({5, 9, 7});
  m.timeouts = 2;
  auto s = m.stats(2'345'678'900ns, true);
  EXPECT_EQ(s.median, 7);
  EXPECT_EQ(s.min, 5);
  EXPECT_EQ(s.max, 9);
  EXPECT_EQ(s.jitter, 3);  // (4 + 2) / 2
  EXPECT_EQ(s.samples, 3);
  EXPECT_EQ(s.timeouts, 2);
  // Seconds is rounded to two decimals, while elapsed below keeps its full precision.
  EXPECT_EQ(s.seconds, 2.35);
  EXPECT_DOUBLE_EQ(s.elapsed, 2.3456789);
  EXPECT_EQ(s.now, 0);

  EXPECT_EQ(with({4, 1, 3, 2}).stats(0ns, true).median, 3);  // index n/2 of the sorted samples
  EXPECT_EQ(with({42}).stats(0ns, true).jitter, 0);

  LatencyMonitor many;
  // Added in descending order, so the figures are right only if taken from sorted values: index 12
  // holds 13.
  for (int i = 25; i >= 1; --i) many.add(i);
  auto p = many.stats(0ns, true);
  EXPECT_EQ(p.median, 13);
  EXPECT_EQ(p.p95, 24);  // index 23 (23.75 truncated)
  EXPECT_EQ(p.p99, 25);  // index 24
  EXPECT_EQ(p.min, 1);

  LatencyMonitor none;  // only failed probes
  none.timeouts = 4;
  auto z = none.stats(1s, true);
  // Without samples the figures stay zero, and the failed probes are still counted.
  EXPECT_EQ(z.median + z.p95 + z.p99 + z.min + z.max + z.jitter, 0);
  EXPECT_EQ(z.timeouts, 4);
}

TEST(LatencyMonitor, BucketsBecomeSeriesPointsAndOnlyTheFinalRecordCarriesThem) {
  LatencyMonitor m;
  EXPECT_EQ(m.flush(500ms), 0);  // empty bucket: no point
  m.add(10);
  m.add(10.005);
  EXPECT_DOUBLE_EQ(m.flush(500'004'000ns), 10.0025);  // unrounded mean
  EXPECT_EQ(m.flush(600ms), 0);
  m.add(3);
  EXPECT_EQ(m.flush(1'250'000'000ns), 3);
  // The stored point is rounded although flush returned the exact mean: 0.500004 s becomes 0.5 and
  // 10.0025 becomes 10.0. The two empty flushes left no point.
  EXPECT_EQ(m.series, (results::Series{{0.5, 10.0}, {1.25, 3}}));
  EXPECT_TRUE(m.stats(2s, false).series.empty());
  EXPECT_EQ(m.stats(2s, true).series, m.series);

  // Thinned to at most 300 points, first point kept.
  LatencyMonitor long_;
  for (int i = 1; i <= 601; ++i) {
    long_.add(i);
    long_.flush(nanoseconds(i * 500'000'000LL));
  }
  auto series = long_.stats(301s, true).series;
  // Taking every second of 601 points would still give 301, so the step is 3: indexes 0, 3, ...
  // 600 make 201 points. The second one is the sample 4, flushed at 2 s.
  ASSERT_EQ(series.size(), 201u);  // every third point
  EXPECT_EQ(series[0], (std::array<double, 2>{0.5, 1}));
  EXPECT_EQ(series[1], (std::array<double, 2>{2, 4}));
}

TEST(LatencyMonitor, PercentilesAreRefreshedOncePerInterval) {
  LatencyMonitor m;
  m.add(10);
  EXPECT_EQ(m.stats(100ms, false).median, 10);
  m.add(50);
  m.add(50);
  // 999 ms after the last refresh, one short of the 1 s interval; 1100 ms below completes it.
  auto stale = m.stats(1099ms, false);
  EXPECT_EQ(stale.median, 10);  // cached at 100 ms
  EXPECT_EQ(stale.max, 50);     // running figures are always fresh
  EXPECT_EQ(stale.samples, 3);
  EXPECT_EQ(m.stats(1100ms, false).median, 50);
  m.add(1);
  m.add(1);
  m.add(1);
  m.add(1);
  EXPECT_EQ(m.stats(1200ms, false).median, 50);
  // Sorted 1, 1, 1, 1, 10, 50, 50 has 1 at index 3, though the cache is only 100 ms old.
  EXPECT_EQ(m.stats(1200ms, true).median, 1);  // final: always fresh

  // Above 100,000 kept samples the interval is 10 s.
  LatencyMonitor big;
  for (int i = 0; i < 100'001; ++i) big.add(1);
  EXPECT_EQ(big.stats(0s, false).p99, 1);
  // Nines now fill the upper half of 200,002 samples, so a refreshed p99 must be 9; until 10 s
  // have passed the cached 1 stands.
  for (int i = 0; i < 100'001; ++i) big.add(9);
  EXPECT_EQ(big.stats(9999ms, false).p99, 1);
  EXPECT_EQ(big.stats(10s, false).p99, 9);
}

TEST(LatencyMonitor, KeepsAtMostTwoMillionSamplesWhileTheCountsGoOn) {
  LatencyMonitor m;
  for (std::size_t i = 0; i < LatencyMonitor::keep; ++i) m.add(2);
  for (int i = 0; i < 10; ++i) m.add(i % 2 ? 100 : 50);
  EXPECT_EQ(m.rtts.size(), LatencyMonitor::keep);
  auto s = m.stats(1s, true);
  EXPECT_EQ(s.samples, 2'000'010);
  EXPECT_EQ(s.max, 100);
  EXPECT_EQ(s.p99, 2);  // percentiles over the kept samples only
  // The first step is from 2 to 50, the other nine are 50 each, divided by the number of samples
  // less one. Dropped samples therefore still count towards jitter.
  EXPECT_EQ(s.jitter, round2((48.0 + 9 * 50.0) / 2'000'009));
}

TEST(WaitOrDone, FullTimeFinishSignalAndEndOfContext) {
  auto ctx = net::Context::background();
  auto finish = net::Signal::make();
  // True means the full time has passed, which a zero or negative wait meets at once.
  EXPECT_TRUE(await(waitOrDone(ctx, finish, 0ns)));
  EXPECT_TRUE(await(waitOrDone(ctx, finish, -5ms)));
  EXPECT_TRUE(await(waitOrDone(ctx, finish, 1ms)));

  auto raised = net::Signal::make();
  auto waiting = net::spawn(waitOrDone(ctx, raised, 1h));
  raised->raise();
  // The hour can only be cut short by the signal; the 20 s limit turns a hang into a failure.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  auto run = ctx->withCancel();
  auto stopped = net::spawn(waitOrDone(run, finish, 1h));
  run->cancel();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  // False for a cancelled context as well, so the result alone does not tell the two early endings
  // apart.
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace orvalent::client
