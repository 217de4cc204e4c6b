#pragma once
// Latency under load: while a transfer phase fills the link, a probe every
// 100 ms on a connection of its own shows what a call or a game would feel.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "orvalent/client/measure.hpp"
#include "orvalent/client/monitor.hpp"
#include "orvalent/client/pinger.hpp"
#include "orvalent/measuring.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

// Shared with the browser page (web/static/measuring.js).
inline constexpr std::chrono::nanoseconds loadedSpacing = std::chrono::milliseconds(measuring::sampleMs);
inline constexpr std::chrono::nanoseconds loadedProbeLimit = std::chrono::milliseconds(measuring::probeLimitMs);

// The probe loop's figures, written by the loop and read by the phase's sampler.
class LoadedLatency {
 public:
  void add(double ms);
  void timedOut();
  // The figures so far; none before the first probe ended.
  std::optional<results::Latency> live() const;
  // The phase's figures, fresh; none when no probe ended.
  std::optional<results::Latency> final() const;

 private:
  mutable std::mutex mu_;
  mutable LatencyMonitor m_;
  std::optional<results::Latency> live_;
};

// One probe with its own time limit; a failure or an overrun is a time-out.
using LoadedProbeFn = std::function<net::Task<Expected<std::chrono::nanoseconds>>(net::Ctx ctx)>;
// Drops the probe's connection after a time-out, so the next starts afresh.
using ResetFn = std::function<void()>;

// Sends one uncounted probe at once (it opens the connection), then probes
// from warmUpEnd (on clock, from the call) every 100 ms until ctx ends;
// a probe that runs past its slot makes the loop skip to the next slot ahead.
// A probe cut short by the end of ctx counts for nothing.
net::Task<void> probeUnderLoad(net::Ctx ctx, std::shared_ptr<LoadedLatency> out, LoadedProbeFn probe, ResetFn reset,
                               std::chrono::nanoseconds warmUpEnd, std::shared_ptr<MeasureClock> clock);

// The phase's probe loop by the settings' protocol (HTTP ping or WebSocket
// echo), on a client and a connection of its own.
net::Task<void> probeUnderLoad(net::Ctx ctx, std::shared_ptr<LoadedLatency> out, Settings settings,
                               std::chrono::nanoseconds warmUpEnd);

}  // namespace orvalent::client
