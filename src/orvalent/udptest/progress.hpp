#pragma once
// Live packet-loss figures handed to the session's UDP hook.
#include <chrono>
#include <cstdint>

namespace orvalent::udptest {

struct Progress {
  std::chrono::nanoseconds elapsed{0};
  std::int64_t sent = 0;
  std::int64_t received = 0;  // distinct echoes
  double lossPct = 0;         // among probes sent more than about a second ago
  double rtt = 0;             // ms, latest echo; 0 before the first
  double jitter = 0;          // ms; 0 before the second echo

  friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace orvalent::udptest
