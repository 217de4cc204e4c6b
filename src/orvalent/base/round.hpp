#pragma once
// Figures as results carry them: rounded, and in seconds.
#include <chrono>
#include <cmath>

namespace orvalent {

// Two decimals, halves away from zero: 0.125 gives 0.13.
inline double round2(double v) { return std::round(v * 100) / 100; }

// Seconds as whole seconds plus the remaining nanoseconds: exact to the
// nanosecond for any duration a test can have.
inline double secondsOf(std::chrono::nanoseconds d) {
  auto whole = d.count() / 1'000'000'000;
  auto rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

}  // namespace orvalent
