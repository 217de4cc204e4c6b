#pragma once
// Live packet-loss figures handed to the session's UDP hook.
#include <chrono>
#include <cstdint>

namespace orvalent::udptest {

struct Progress {
  std::chrono::nanoseconds Elapsed{0};
  std::int64_t Sent = 0;
  std::int64_t Received = 0;  // distinct echoes
  double LossPct = 0;         // among probes sent more than about a second ago
  double RTT = 0;             // ms, latest echo; 0 before the first
  double Jitter = 0;          // ms; 0 before the second echo

  friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace orvalent::udptest
