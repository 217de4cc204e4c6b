#pragma once
// The callbacks through which a run reports its progress. They are called from
// several tasks at once and must only hand the data on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvalent/client/ping_stats.hpp"
#include "orvalent/results/result.hpp"
#include "orvalent/udptest/progress.hpp"

namespace orvalent::client {

struct Hooks {
  std::function<void(const std::string& name, std::chrono::nanoseconds elapsed, double progress)> Phase;
  std::function<void(const PingStats& stats, bool final)> Ping;
  std::function<void(const std::string& direction, std::int64_t connected, std::int64_t total)> Connecting;
  // latency: the figures of the probes sent while the phase runs, once there are any.
  std::function<void(const std::string& direction, double mbps, std::chrono::nanoseconds elapsed,
                     const std::optional<results::Latency>& latency)>
      Throughput;
  std::function<void(const std::string& direction, const results::Transfer& result)> TransferDone;
  std::function<void(const udptest::Progress& progress)> UDP;
  std::function<void(const results::UDP& result)> UDPDone;
  std::function<void(const std::string& message)> Warn;

  // Replaces every absent callback by one that does nothing.
  void fill() {
    if (!Phase) Phase = [](const std::string&, std::chrono::nanoseconds, double) {};
    if (!Ping) Ping = [](const PingStats&, bool) {};
    if (!Connecting) Connecting = [](const std::string&, std::int64_t, std::int64_t) {};
    if (!Throughput) {
      Throughput = [](const std::string&, double, std::chrono::nanoseconds, const std::optional<results::Latency>&) {};
    }
    if (!TransferDone) TransferDone = [](const std::string&, const results::Transfer&) {};
    if (!UDP) UDP = [](const udptest::Progress&) {};
    if (!UDPDone) UDPDone = [](const results::UDP&) {};
    if (!Warn) Warn = [](const std::string&) {};
  }
};

// Fraction of a phase's time done, or -1 when the run is unlimited.
using ProgressFn = std::function<double(std::chrono::nanoseconds elapsed)>;

}  // namespace orvalent::client
