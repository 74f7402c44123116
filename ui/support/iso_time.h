// ISO-8601 times as the UI's reports read and write them.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::support {

// A date and time with a zone or "Z" (or a local time without one); fractions finer than a
// millisecond are dropped. None when the text does not parse.
std::optional<QDateTime> ParseIsoDateTime(const QString& text);

// "2026-12-15T10:00:00.000Z".
QString FormatUtcMillis(const QDateTime& time);
QString FormatUtcMillis(WallTime time);

}  // namespace vantora::ui::support
