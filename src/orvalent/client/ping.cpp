#include "orvalent/client/ping.hpp"

namespace orvalent::client {

net::Task<Expected<PingStats>> runPing(net::Ctx, net::HttpClientPtr, PingUpdate, const Settings&) {
  co_return fail("the ping test is not available in this build");
}

net::Task<Expected<PingStats>> runPingMonitor(net::Ctx, net::SignalPtr, net::HttpClientPtr, std::chrono::nanoseconds,
                                              MonitorUpdate, const Settings&) {
  co_return fail("the latency monitor is not available in this build");
}

}  // namespace orvalent::client
