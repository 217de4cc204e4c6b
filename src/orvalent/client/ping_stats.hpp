#pragma once
// Live and final latency statistics, as reported to the page.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/results/result.hpp"

namespace orvalent::client {

struct PingStats {
  double median = 0;
  double min = 0;
  double max = 0;
  double jitter = 0;
  std::int64_t samples = 0;
  double p95 = 0;
  double p99 = 0;
  std::int64_t timeouts = 0;
  double seconds = 0;
  double now = 0;      // mean of the latest half-second bucket (live reports)
  double elapsed = 0;  // unrounded seconds
  results::Series series;

  // The result record: now and elapsed are dropped.
  results::Ping toPing() const;

  friend bool operator==(const PingStats&, const PingStats&) = default;
};

nlohmann::ordered_json toJson(const PingStats& s);

}  // namespace orvalent::client
