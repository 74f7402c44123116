// The wall time of an injectable clock as the UI's date values carry it: a UTC `QDateTime` to
// the millisecond, so what a screen measures against statuses and stored dates runs on the
// clock a test drives.
#pragma once

#include <QDateTime>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::timing {

// `clock`'s wall time now, in UTC.
QDateTime ClockDateTime(const Clock& clock);

}  // namespace vantora::ui::timing
