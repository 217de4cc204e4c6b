/*
 * Converts a point in time between the system clock, a count of UTC seconds with nanoseconds, and
 * RFC 3339 text. The stored seconds stay in UTC throughout: formatting adds the zone offset to get
 * local fields, and parsing subtracts it again. Both directions use the calendar types of chrono
 * for the date and plain arithmetic for the time of day. Parsing reads fixed positions first, then
 * an optional fraction, then a required zone.
 */
#include "orvalent/results/time.hpp"

#include <cstdio>

namespace orvalent::results {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Rounds towards negative infinity, where C++ division truncates towards zero. One second before
// 1970, floorDiv(-1, 86400) is 0 - 1 = -1, which leaves 86399 as the second of that day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Signs and spaces are refused, unlike in strtol. On failure out may hold a partial value, so
// callers must not use it.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.unixSeconds = floorDiv(ns, 1'000'000'000);
  // The floored seconds keep this within 0..999999999 even before 1970: -1 ns becomes second -1
  // and nanosecond 999999999.
  t.nanos = static_cast<std::int32_t>(ns - t.unixSeconds * 1'000'000'000);
  t.offsetSeconds = 0;
  return t;
}

std::string formatRfc3339(const Time& t) {
  std::int64_t local = t.unixSeconds + t.offsetSeconds;
  std::int64_t day = floorDiv(local, 86400);
  std::int64_t secOfDay = local - day * 86400;
  year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Expected<Time> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quoteExcerpt(s) + " as RFC 3339: invalid date-time"); };
  int y, mo, d, h, mi, sec;
  // The size test must precede the indexing: 19 characters of date and time plus at least one for
  // the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                     std::chrono::day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second, :60, is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated and cannot
      // overflow.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5, then 500000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    nanos = static_cast<std::int32_t>(frac);
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  std::int64_t day = sys_days{ymd}.time_since_epoch().count();
  // 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0.
  t.unixSeconds = day * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace orvalent::results
