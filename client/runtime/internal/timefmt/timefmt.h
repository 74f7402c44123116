// Text forms of points in time used in records and log lines: RFC 3339 (UTC or local offset,
// whole seconds or up to nine fraction digits) and the local millisecond form of log markers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::timefmt {

// Code of every parse failure.
inline constexpr std::string_view kInvalidTime = "invalid_time";

// "2025-03-01T12:00:00.1234567Z": UTC, up to nine fraction digits with trailing zeros dropped
// (no full stop at all for a whole second).
std::string FormatRFC3339Nano(WallTime t);
// "2025-03-01T12:00:00Z": UTC, whole seconds (the fraction is cut, not rounded).
std::string FormatRFC3339(WallTime t);
// The same two forms in the machine's local time with its offset ("+03:00"); an offset of zero
// is written "Z".
std::string FormatRFC3339NanoLocal(WallTime t);
std::string FormatRFC3339Local(WallTime t);
// "2025-03-01 15:00:00.123": local time to the millisecond (cut, not rounded).
std::string FormatLocalMillis(WallTime t);
// "2025/03/01 15:00:00": local time to the second, the stamp of the Xray TUN generator's log
// lines.
std::string FormatLocalLogSeconds(WallTime t);

// FormatRFC3339Nano for an instant given as seconds and nanoseconds since 1970 in UTC; reaches
// instants a WallTime cannot hold, such as the zero time "0001-01-01T00:00:00Z".
std::string FormatUnixRFC3339Nano(int64_t unix_seconds, uint32_t nanos);

// A parsed instant: seconds since 1970 in UTC, the fraction, and the offset the text carried.
struct ParsedTime {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;
};

// Strict RFC 3339 reader: exactly "YYYY-MM-DDTHH:MM:SS", an optional full stop with one to nine
// digits, then "Z" or "+hh:mm"/"-hh:mm". Upper-case "T" and "Z" only, no blanks, no leap second,
// calendar dates checked. Accepts every text the formatters above write.
Result<ParsedTime> ParseRFC3339Parts(std::string_view text);
// As ParseRFC3339Parts, as a WallTime; instants outside WallTime's range (about 1678 to 2262)
// are refused.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace vantora::timefmt
