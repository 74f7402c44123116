// The machine's time zone, the one part of the time formats that asks the system: the local
// civil time of an instant and the zone offset in force then.
#pragma once

#include <cstdint>
#include <optional>

namespace vantora::timefmt::timefmt_internal {

// A date and time of day on the proleptic Gregorian calendar.
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

struct LocalTime {
  Civil civil;
  int64_t offset_seconds;  // east of UTC
};

// None when the system cannot convert the instant.
std::optional<LocalTime> LocalTimeOf(int64_t unix_seconds);

}  // namespace vantora::timefmt::timefmt_internal
