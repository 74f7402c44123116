// The clock check of a failed connect: how far the server's Date header lies from the local
// clock, and the failure code ("clock_skew:<n>m") that names a wrong system clock.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

struct DateSkew {
  Duration skew{0};     // never negative
  bool skewed = false;  // strictly more than the threshold
};

// Compares `local_utc` with the HTTP date `date_header` (blanks around it ignored; the three
// HTTP date forms tried in turn: IMF-fixdate, RFC 850, asctime). Fails with "empty_date_header",
// or with "invalid_date_header: <why the last form did not parse>".
Result<DateSkew> CompareDateHeader(WallTime local_utc, std::string_view date_header,
                                   Duration threshold);

// "clock_skew:<minutes>m": the skew in whole minutes, rounded half away from zero, and at
// least 1.
std::string FormatClockSkewCode(Duration skew);

}  // namespace vantora::vuru
