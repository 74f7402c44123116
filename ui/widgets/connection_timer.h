// How long the current connection has lasted, as the home screen's timer label shows it:
// "HH:MM:SS" below a day, "<days> d HH:MM:SS" (or "д" for Russian) from one day on.
#pragma once

#include <QString>
#include <chrono>

namespace vantora::ui::widgets {

// `language` is a locale's language code; a code that begins with "ru" (any case) gives the
// Russian day mark. A negative duration reads as zero.
QString formatConnectionDuration(std::chrono::milliseconds elapsed, const QString& language);

}  // namespace vantora::ui::widgets
