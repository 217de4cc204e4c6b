#pragma once
// A civil date and time with its zone offset, able to hold year 1 (the zero
// time) and written as RFC 3339 with trimmed fractional seconds.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvalent/base/error.hpp"

namespace orvalent::results {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is 0001-01-01T00:00:00Z.
  std::int64_t unixSeconds = zeroUnixSeconds;
  std::int32_t nanos = 0;          // 0..999999999
  std::int32_t offsetSeconds = 0;  // east of UTC

  static constexpr std::int64_t zeroUnixSeconds = -62135596800;

  bool isZero() const { return unixSeconds == zeroUnixSeconds && nanos == 0; }

  // The current time in UTC.
  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point tp);

  friend bool operator==(const Time&, const Time&) = default;
};

std::string formatRfc3339(const Time& t);
Expected<Time> parseRfc3339(std::string_view text);

}  // namespace orvalent::results
