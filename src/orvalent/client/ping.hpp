#pragma once
// The latency runners: the fixed ping test and the latency monitor.
#include <chrono>

#include "orvalent/client/session.hpp"

namespace orvalent::client {

net::Task<Expected<PingStats>> runPing(net::Ctx ctx, net::HttpClientPtr client, PingUpdate update,
                                       const Settings& settings);

net::Task<Expected<PingStats>> runPingMonitor(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                              std::chrono::nanoseconds total, MonitorUpdate update,
                                              const Settings& settings);

}  // namespace orvalent::client
