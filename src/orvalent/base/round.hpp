#pragma once
#include <cmath>

namespace orvalent {

// Two decimals, halves away from zero: 0.125 gives 0.13.
inline double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace orvalent
