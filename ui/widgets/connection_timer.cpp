/*
 * Splits a duration into whole days and the seconds left over, turns those seconds into a
 * zero-padded clock, and puts a day count with its language's mark in front once a full day has
 * passed.
 */
#include "ui/widgets/connection_timer.h"

namespace vantora::ui::widgets {

QString formatConnectionDuration(std::chrono::milliseconds elapsed, const QString& language) {
  using namespace std::chrono;
  if (elapsed.count() < 0) return QStringLiteral("00:00:00");
  const auto days = duration_cast<duration<qint64, std::ratio<86400>>>(elapsed);
  // The cast drops part seconds: 999 ms gives 0. 90061 s leaves 3661 s after one day, so 01:01:01.
  const auto in_day = duration_cast<seconds>(elapsed - days);
  const qint64 total = in_day.count();
  const QString clock = QStringLiteral("%1:%2:%3")
                            .arg(total / 3600, 2, 10, QLatin1Char('0'))
                            .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
                            .arg(total % 60, 2, 10, QLatin1Char('0'));
  if (days.count() == 0) return clock;
  const QString mark = language.toLower().startsWith(QStringLiteral("ru")) ? QStringLiteral("д")
                                                                           : QStringLiteral("d");
  return QStringLiteral("%1 %2 %3").arg(days.count()).arg(mark, clock);
}

}  // namespace vantora::ui::widgets
