#pragma once
// One packet-loss test: probes at a fixed rate to a UDP echo, their echoes timed,
// then the server's count of what arrived to split the loss by direction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/udptest/progress.hpp"
#include "orvalent/udptest/receiver.hpp"

namespace orvalent::udptest {

// Sends to target (host:port) for duration (0: until finish is raised). Ending
// ctx ends the test with ctx's error. onProgress, if set, is called every 250 ms
// on the calling task. Must run on a strand: its receive task shares it.
net::Task<Expected<Outcome>> run(net::Ctx ctx, net::SignalPtr finish, std::string target, std::int64_t rate,
                                 std::int64_t size, std::chrono::nanoseconds duration,
                                 std::function<void(const Progress&)> onProgress);

}  // namespace orvalent::udptest
