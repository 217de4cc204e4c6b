#pragma once
// The callbacks through which a run reports its progress. They are called from
// several tasks at once and must only hand the data on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvalent/client/choices.hpp"
#include "orvalent/client/ping_stats.hpp"
#include "orvalent/results/result.hpp"
#include "orvalent/udptest/progress.hpp"

namespace orvalent::client {

struct Hooks {
  std::function<void(const std::string& name, std::chrono::nanoseconds elapsed, double progress)> phase;
  std::function<void(const PingStats& stats, bool final)> ping;
  std::function<void(Direction direction, std::int64_t connected, std::int64_t total)> connecting;
  // latency: the figures of the probes sent while the phase runs, once there are any.
  std::function<void(Direction direction, double mbps, std::chrono::nanoseconds elapsed,
                     const std::optional<results::Latency>& latency)>
      throughput;
  std::function<void(Direction direction, const results::Transfer& result)> transferDone;
  std::function<void(const udptest::Progress& progress)> udp;
  std::function<void(const results::UDP& result)> udpDone;
  std::function<void(const std::string& message)> warn;

  // Replaces every absent callback by one that does nothing.
  void fill() {
    if (!phase) phase = [](const std::string&, std::chrono::nanoseconds, double) {};
    if (!ping) ping = [](const PingStats&, bool) {};
    if (!connecting) connecting = [](Direction, std::int64_t, std::int64_t) {};
    if (!throughput) {
      throughput = [](Direction, double, std::chrono::nanoseconds, const std::optional<results::Latency>&) {};
    }
    if (!transferDone) transferDone = [](Direction, const results::Transfer&) {};
    if (!udp) udp = [](const udptest::Progress&) {};
    if (!udpDone) udpDone = [](const results::UDP&) {};
    if (!warn) warn = [](const std::string&) {};
  }
};

// Fraction of a phase's time done, or -1 when the run is unlimited.
using ProgressFn = std::function<double(std::chrono::nanoseconds elapsed)>;

}  // namespace orvalent::client
