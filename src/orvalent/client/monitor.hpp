#pragma once
// The accumulator of the latency monitor: running figures over every answered
// probe, a bounded sample store for percentiles and half-second buckets for
// the chart.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvalent/base/round.hpp"
#include "orvalent/client/ping_stats.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/net/engine.hpp"

namespace orvalent::client {

class LatencyMonitor {
 public:
  // Samples kept for percentiles (16 MB); the running figures go on beyond it.
  static constexpr std::size_t keep = 2'000'000;
  // Percentiles are sorted anew at most once per interval during the run.
  static constexpr std::size_t smallStore = 100'000;
  static constexpr std::chrono::nanoseconds refreshSmall = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds refreshLarge = std::chrono::seconds(10);

  void add(double ms);
  // Closes the current bucket; its mean (unrounded), or 0 when it is empty.
  double flush(std::chrono::nanoseconds elapsed);
  // final: fresh percentiles and the thinned series.
  PingStats stats(std::chrono::nanoseconds elapsed, bool final);

  std::vector<double> rtts;
  std::int64_t count = 0;
  double min = 0;
  double max = 0;
  double last = 0;
  double jitterSum = 0;
  std::int64_t timeouts = 0;
  double bucketSum = 0;
  std::int64_t bucketN = 0;
  results::Series series;
  PingStats cached;
  std::chrono::nanoseconds cachedAt{0};
  std::int64_t cachedN = 0;
};

// True when d passed in full (at once when d <= 0); false when finish was
// raised or ctx ended first.
net::Task<bool> waitOrDone(net::Ctx ctx, net::SignalPtr finish, std::chrono::nanoseconds d);

// Probes about ten times a second until total has passed (0: no limit), finish
// is raised or ctx ends; reports every half second.
net::Task<Expected<PingStats>> runPingMonitor(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                              std::chrono::nanoseconds total, MonitorUpdate update,
                                              Settings settings);

}  // namespace orvalent::client
