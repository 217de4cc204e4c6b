#pragma once
// Thins a chart series to at most 300 points.
#include "orvalent/measuring.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

inline constexpr std::size_t seriesLimit = measuring::seriesLimit;  // shared with the browser page

// Keeps every stride-th point from the first on (stride = ceil(n / 300)), both
// coordinates rounded to two decimals. The last point survives only when it
// falls on the stride.
results::Series downsample(const results::Series& points);

}  // namespace orvalent::client
