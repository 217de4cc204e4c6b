#include "orvalent/client/ping_stats.hpp"

#include "orvalent/base/json.hpp"

namespace orvalent::client {

results::Ping PingStats::toPing() const {
  return results::Ping{Median, Min, Max, Jitter, Samples, P95, P99, Timeouts, Seconds, Series};
}

nlohmann::ordered_json toJSON(const PingStats& s) {
  Json j = Json::object();
  j["median"] = s.Median;
  j["min"] = s.Min;
  j["max"] = s.Max;
  j["jitter"] = s.Jitter;
  j["samples"] = s.Samples;
  if (s.P95 != 0) j["p95"] = s.P95;
  if (s.P99 != 0) j["p99"] = s.P99;
  if (s.Timeouts != 0) j["timeouts"] = s.Timeouts;
  if (s.Seconds != 0) j["seconds"] = s.Seconds;
  if (s.Now != 0) j["now"] = s.Now;
  if (s.Elapsed != 0) j["elapsed"] = s.Elapsed;
  if (!s.Series.empty()) j["series"] = seriesJSON(s.Series);
  return j;
}

}  // namespace orvalent::client
