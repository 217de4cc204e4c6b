#pragma once
// The session's packet-loss step.
#include <chrono>
#include <cstdint>

#include "orvalent/base/error.hpp"
#include "orvalent/client/hooks.hpp"
#include "orvalent/client/settings.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

// Runs the UDP test against the server's UDP port (or the settings' own target)
// for total (0: until finish is raised), reporting the phase "Packet loss" and
// live figures through the hooks. A test the server would not count gives a
// record whose loss figures are -1, and a warning saying why. settings and
// hooks must outlive the call.
net::Task<Expected<results::UDP>> packetLoss(net::Ctx ctx, net::SignalPtr finish, std::int64_t udpPort,
                                             std::chrono::nanoseconds total, ProgressFn progress,
                                             const Settings& settings, const Hooks& hooks);

}  // namespace orvalent::client
