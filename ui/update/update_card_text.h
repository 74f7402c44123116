// What every update card shows alike, whichever updater it follows (the unsigned client's, the
// Windows installer's, the Android package's): a version as the card writes it, the title of an
// offer and the running version's line, the offered update's change lines or, when it has none,
// its notes, and a colour of the light or the dark theme.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <optional>
#include <string_view>

#include "ui/update/update_info.h"

namespace vantora::ui::update {

// `version` with one leading "v" or "V" removed.
QString CardVersion(std::string_view version);
// "Доступно обновление " and the offered version as the card writes it (nothing without one).
QString CardOfferTitle(const std::optional<UpdateInfo>& info);
// "У вас " and the running version as the card writes it.
QString CardRunningLine(std::string_view version);
// The change lines of `info`, in order; none without an update.
QStringList CardChangeLines(const std::optional<UpdateInfo>& info);
// The meaningful notes of `info` when it has no change lines; empty otherwise.
QString CardNotes(const std::optional<UpdateInfo>& info);
// `light_hex` in the light theme (`dark` false), `dark_hex` in the dark one.
QColor ThemeColor(bool dark, const char* light_hex, const char* dark_hex);

}  // namespace vantora::ui::update
