/*
 * Parses ISO-8601 text, with nullopt for what does not parse, and writes times in UTC with three
 * fraction digits; the WallTime form goes through the QDateTime one, so both give the same text.
 */
#include "ui/support/iso_time.h"

#include <QRegularExpression>
#include <chrono>

namespace vantora::ui::support {

std::optional<QDateTime> ParseIsoDateTime(const QString& text) {
  static const QRegularExpression kFinerThanMillis(QStringLiteral(R"((\.\d{3})\d+)"));
  QString shortened = text.trimmed();
  // Cuts without rounding: "10:00:00.123987Z" becomes "10:00:00.123Z", while three digits or fewer
  // stay.
  shortened.replace(kFinerThanMillis, QStringLiteral("\\1"));
  QDateTime time = QDateTime::fromString(shortened, Qt::ISODateWithMs);
  if (!time.isValid()) return std::nullopt;
  return time;
}

QString FormatUtcMillis(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString FormatUtcMillis(WallTime time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return FormatUtcMillis(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

}  // namespace vantora::ui::support
