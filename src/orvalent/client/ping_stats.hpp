#pragma once
// Live and final latency statistics, as reported to the page.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/results/result.hpp"

namespace orvalent::client {

struct PingStats {
  double Median = 0;
  double Min = 0;
  double Max = 0;
  double Jitter = 0;
  std::int64_t Samples = 0;
  double P95 = 0;
  double P99 = 0;
  std::int64_t Timeouts = 0;
  double Seconds = 0;
  double Now = 0;      // mean of the latest half-second bucket (live reports)
  double Elapsed = 0;  // unrounded seconds
  results::Series Series;

  // The result record: Now and Elapsed are dropped.
  results::Ping toPing() const;

  friend bool operator==(const PingStats&, const PingStats&) = default;
};

nlohmann::ordered_json toJSON(const PingStats& s);

}  // namespace orvalent::client
