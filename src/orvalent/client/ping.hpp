#pragma once
// The fixed ping test (the latency monitor is in monitor.hpp).
#include <chrono>
#include <span>

#include "orvalent/client/session.hpp"

namespace orvalent::client {

// Statistics of a non-empty list of samples (ms) in measured order: the upper
// middle element as median, jitter over consecutive samples as measured.
PingStats pingStats(std::span<const double> samples);

// One warm-up probe, then 25 timed probes 30 ms apart on the connection the
// warm-up opened. Only the end of ctx shortens it.
net::Task<Expected<PingStats>> runPing(net::Ctx ctx, net::HttpClientPtr client, PingUpdate update,
                                       Settings settings);

}  // namespace orvalent::client
