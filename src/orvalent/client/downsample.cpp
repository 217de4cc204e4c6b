/*
 * Thins a chart series by copying points at an even stride.
 */
#include "orvalent/client/downsample.hpp"

#include "orvalent/base/round.hpp"

namespace orvalent::client {

results::Series downsample(const results::Series& points) {
  std::size_t n = points.size();
  // Rounded up: 301 points give stride 2 and keep 151. Empty input gets stride 1.
  std::size_t stride = std::max<std::size_t>(1, (n + seriesLimit - 1) / seriesLimit);
  results::Series out;
  out.reserve((n + stride - 1) / stride);
  for (std::size_t i = 0; i < n; i += stride) out.push_back({round2(points[i][0]), round2(points[i][1])});
  return out;
}

}  // namespace orvalent::client
