#include "orvalent/client/ping_stats.hpp"

#include "orvalent/base/json.hpp"

namespace orvalent::client {

// The record's form, with the live figures before the series.
nlohmann::ordered_json toJson(const PingStats& s) {
  Json j = results::toJson(s.toPing());
  Json series;
  if (auto it = j.find("series"); it != j.end()) {
    series = std::move(*it);
    j.erase(it);
  }
  if (s.now != 0) j["now"] = s.now;
  if (s.elapsed != 0) j["elapsed"] = s.elapsed;
  if (!series.is_null()) j["series"] = std::move(series);
  return j;
}

}  // namespace orvalent::client
