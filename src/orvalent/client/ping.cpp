/*
 * Runs a ping test with a fixed number of probes. runPing opens the connection with an untimed
 * probe, then adds one timed sample after another and passes the whole list through pingStats each
 * time, so live and final figures share one calculation. A failed probe ends the test with its
 * error.
 */
#include "orvalent/client/ping.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvalent/base/round.hpp"
#include "orvalent/client/pinger.hpp"

namespace orvalent::client {

using namespace std::chrono_literals;

PingStats pingStats(std::span<const double> samples) {
  PingStats s;
  if (samples.empty()) return s;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  s.median = round2(sorted[n / 2]);
  s.min = round2(sorted.front());
  s.max = round2(sorted.back());
  if (n > 1) {
    double sum = 0;
    // Uses the measured order, not the sorted one: 10, 14, 11 gives (4 + 3) / 2 = 3.5, where
    // sorted values would give 2.
    for (std::size_t i = 1; i < n; ++i) sum += std::abs(samples[i] - samples[i - 1]);
    s.jitter = round2(sum / static_cast<double>(n - 1));
  }
  s.samples = static_cast<std::int64_t>(n);
  return s;
}

net::Task<Expected<PingStats>> runPing(net::Ctx ctx, net::HttpClientPtr client, PingUpdate update,
                                       Settings settings) {
  constexpr int probes = 25;
  auto p = newPinger(settings, std::move(client));  // resets itself on every way out
  ORV_CO_TRY(co_await p.once(ctx));
  std::vector<double> samples;
  samples.reserve(probes);
  for (int i = 1; i <= probes; ++i) {
    ORV_CO_TRY_ASSIGN(auto d, co_await p.once(ctx));
    samples.push_back(static_cast<double>(d.count()) / 1e6);
    if (update) update(pingStats(samples), static_cast<double>(i) / probes);
    co_await net::sleepCtx(ctx, 30ms);
  }
  auto stats = pingStats(samples);
  // ctx may have ended during the last pause; even a full set of samples then gives the error.
  if (auto err = ctx->err()) co_return std::unexpected(*err);
  co_return stats;
}

}  // namespace orvalent::client
