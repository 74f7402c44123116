// The Linux half of the local time zone: the C library's zone rules (TZ, /etc/localtime).
#include <time.h>

#include "client/runtime/internal/timefmt/local_zone.h"

namespace vantora::timefmt::timefmt_internal {

std::optional<LocalTime> LocalTimeOf(int64_t unix_seconds) {
  const time_t tt = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&tt, &local) == nullptr) return std::nullopt;
  const Civil civil{
      static_cast<int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
      static_cast<unsigned>(local.tm_mday),       static_cast<unsigned>(local.tm_hour),
      static_cast<unsigned>(local.tm_min),        static_cast<unsigned>(local.tm_sec)};
  return LocalTime{civil, local.tm_gmtoff};
}

}  // namespace vantora::timefmt::timefmt_internal
