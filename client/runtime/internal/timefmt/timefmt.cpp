/*
 * Formats instants as RFC 3339 or log text and parses RFC 3339 back, with its own calendar
 * arithmetic. Formatting splits an instant into floored seconds and nanoseconds, turns the seconds
 * into a civil date in UTC or the system's zone, and prints the pieces. Parsing goes the other
 * way: it reads fixed positions, checks the ranges before any arithmetic, and then subtracts the
 * zone offset. Only the local formats ask the system for its zone.
 */
#include "client/runtime/internal/timefmt/timefmt.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>

#include "client/runtime/internal/timefmt/local_zone.h"

namespace vantora::timefmt {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

using timefmt_internal::Civil;

// Division rounding down, where C++ rounds toward zero: -1 / 86400 is 0, but the second before
// 1970 belongs to day -1. The calendar code needs this for dates before its starting points.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date and back (H. Hinnant's algorithms).
Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it shifts
  // no other month. Day 0 of 1970 becomes 719468, which is era 4 and day 135080 of that era.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that a plain division by 365 gives the year of the
  // era: 135080 gives 369, and the day of that year is 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11; 153 is the number of days in five months from March on.
  // Day 306 gives month 10 and day 1, which is January 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 is 1970.
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0),
               static_cast<unsigned>(m),
               static_cast<unsigned>(d),
               0,
               0,
               0};
}

// The inverse of CivilFromDays, with the same March-based years. It checks nothing, so the caller
// must pass a real date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromUnix(int64_t secs) {
  const int64_t days = FloorDiv(secs, kSecondsPerDay);
  // Never negative, thanks to the floored day: second -1 leaves 86399, which is 23:59:59 on
  // 1969-12-31.
  const int64_t rest = secs - days * kSecondsPerDay;
  Civil c = CivilFromDays(days);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

// Whole seconds since 1970 (floored) and the nanoseconds past them.
std::pair<int64_t, uint32_t> Split(WallTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  // Flooring keeps the fraction in 0 to 999999999 before 1970 too: -1 ns is second -1 with
  // 999999999 ns.
  return {secs, static_cast<uint32_t>(ns - secs * kNanosPerSecond)};
}

void AppendFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  // The padding to nine digits keeps leading zeros, which carry value: 5000000 becomes "005000000"
  // and, once trimmed, ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

void AppendOffset(std::string& out, int64_t offset_seconds) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is taken off before dividing, so both parts stay positive: -12600 gives 210 minutes
  // and "-03:30".
  const int64_t abs_minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  out += fmt::format("{}{:02d}:{:02d}", sign, abs_minutes / 60, abs_minutes % 60);
}

std::string DateTime(const Civil& c, char separator) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                     separator, c.hour, c.minute, c.second);
}

// The local civil time of `secs` and the zone offset in force then; UTC when the system cannot
// say.
std::pair<Civil, int64_t> LocalCivil(int64_t secs) {
  const std::optional<timefmt_internal::LocalTime> local = timefmt_internal::LocalTimeOf(secs);
  // The offset of 0 goes with the UTC date, so the RFC 3339 formats print "Z" for it.
  if (!local) return {CivilFromUnix(secs), 0};
  return {local->civil, local->offset_seconds};
}

std::string FormatLocal(WallTime t, bool with_fraction) {
  const auto [secs, nanos] = Split(t);
  const auto [civil, offset] = LocalCivil(secs);
  std::string out = DateTime(civil, 'T');
  if (with_fraction) AppendFraction(out, nanos);
  AppendOffset(out, offset);
  return out;
}

Error ParseError(std::string_view why) {
  return Error::WithText(std::string(kInvalidTime), fmt::format("invalid RFC 3339 time: {}", why));
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& value) {
  // Too short a text is a plain false, so callers can ask for digits before they know the length.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table with m, so m must already be known to lie in 1 to 12.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatUnixRFC3339Nano(int64_t unix_seconds, uint32_t nanos) {
  std::string out = DateTime(CivilFromUnix(unix_seconds), 'T');
  AppendFraction(out, nanos % kNanosPerSecond);
  out += 'Z';
  return out;
}

std::string FormatRFC3339Nano(WallTime t) {
  const auto [secs, nanos] = Split(t);
  return FormatUnixRFC3339Nano(secs, nanos);
}

std::string FormatRFC3339(WallTime t) { return DateTime(CivilFromUnix(Split(t).first), 'T') + "Z"; }

std::string FormatRFC3339NanoLocal(WallTime t) { return FormatLocal(t, true); }

std::string FormatRFC3339Local(WallTime t) { return FormatLocal(t, false); }

std::string FormatLocalMillis(WallTime t) {
  const auto [secs, nanos] = Split(t);
  const Civil civil = LocalCivil(secs).first;
  // Cut off, not rounded: 999999999 ns shows as .999 and cannot spill into the next second.
  return fmt::format("{}.{:03d}", DateTime(civil, ' '), nanos / 1'000'000);
}

std::string FormatLocalLogSeconds(WallTime t) {
  const Civil c = LocalCivil(Split(t).first).first;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<ParsedTime> ParseRFC3339Parts(std::string_view s) {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands before the first direct index, s[4], and covers all the fixed positions
  // up to 18.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return ParseError("expected YYYY-MM-DDTHH:MM:SS");
  }
  // The month is tested first because DaysInMonth looks it up in a table.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<int64_t>(DaysInMonth(year, static_cast<unsigned>(month)))) {
    return ParseError("date out of range");
  }
  // A leap second written as :60 is refused as well.
  if (hour > 23 || minute > 59 || second > 59) return ParseError("time of day out of range");

  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Nine digits at most also keeps the value below 2^32, so nanos cannot overflow.
      if (++n > 9) return ParseError("more than nine fraction digits");
      nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (n == 0) return ParseError("empty fraction");
    // Scales to nanoseconds by the digits left out: ".5" was read as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return ParseError("bad zone offset");
    }
    if (oh > 23 || om > 59) return ParseError("zone offset out of range");
    // "+05:30" gives 19800 and "-05:30" gives -19800, positive being east of UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError("missing zone");
  }
  if (pos != s.size()) return ParseError("extra text after the zone");

  const int64_t local_secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC east of it, so the offset is subtracted: 1970-01-01T01:00:00+01:00
  // is second 0.
  return ParsedTime{local_secs - offset, nanos, static_cast<int32_t>(offset)};
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  auto parts = ParseRFC3339Parts(text);
  if (!parts) return parts.error();
  // One second short of what 64-bit nanoseconds can hold, so that adding the fraction below cannot
  // overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (parts->unix_seconds > kMaxSecs || parts->unix_seconds < -kMaxSecs) {
    return ParseError("instant out of range");
  }
  const int64_t ns = parts->unix_seconds * kNanosPerSecond + parts->nanos;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace vantora::timefmt
