#include "orvalent/client/ping_stats.hpp"

#include "orvalent/base/json.hpp"

namespace orvalent::client {

results::Ping PingStats::toPing() const {
  return results::Ping{median, min, max, jitter, samples, p95, p99, timeouts, seconds, series};
}

nlohmann::ordered_json toJson(const PingStats& s) {
  Json j = Json::object();
  j["median"] = s.median;
  j["min"] = s.min;
  j["max"] = s.max;
  j["jitter"] = s.jitter;
  j["samples"] = s.samples;
  if (s.p95 != 0) j["p95"] = s.p95;
  if (s.p99 != 0) j["p99"] = s.p99;
  if (s.timeouts != 0) j["timeouts"] = s.timeouts;
  if (s.seconds != 0) j["seconds"] = s.seconds;
  if (s.now != 0) j["now"] = s.now;
  if (s.elapsed != 0) j["elapsed"] = s.elapsed;
  if (!s.series.empty()) j["series"] = seriesJson(s.series);
  return j;
}

}  // namespace orvalent::client
