#pragma once
// Live and final latency statistics, as reported to the page.
#include <nlohmann/json_fwd.hpp>

#include "orvalent/results/result.hpp"

namespace orvalent::client {

// The record's figures, and two more for live reports.
struct PingStats : results::Ping {
  double now = 0;      // mean of the latest half-second bucket (live reports)
  double elapsed = 0;  // unrounded seconds

  // The result record: now and elapsed are dropped.
  results::Ping toPing() const { return *this; }

  friend bool operator==(const PingStats&, const PingStats&) = default;
};

nlohmann::ordered_json toJson(const PingStats& s);

}  // namespace orvalent::client
