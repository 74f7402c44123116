/*
 * Turns an injected clock's wall time into a UTC date value, dropping fractions of a millisecond.
 */
#include "ui/timing/clock_time.h"

namespace vantora::ui::timing {

QDateTime ClockDateTime(const Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

}  // namespace vantora::ui::timing
