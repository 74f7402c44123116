/*
 * Builds the texts and colours of an update card from an optional UpdateInfo, giving empty results
 * where there is no update.
 */
#include "ui/update/update_card_text.h"

#include <string>

namespace vantora::ui::update {

// The size is passed along because a string_view need not end in a null character. "v1.4.0"
// becomes "1.4.0".
QString CardVersion(std::string_view version) {
  QString text = QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
  if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V'))) text.remove(0, 1);
  return text;
}

QString CardOfferTitle(const std::optional<UpdateInfo>& info) {
  return QStringLiteral("Доступно обновление ") + (info ? CardVersion(info->version()) : QString());
}

QString CardRunningLine(std::string_view version) {
  return QStringLiteral("У вас ") + CardVersion(version);
}

QStringList CardChangeLines(const std::optional<UpdateInfo>& info) {
  QStringList out;
  if (!info) return out;
  for (const std::string& line : info->changes()) out << QString::fromStdString(line);
  return out;
}

QString CardNotes(const std::optional<UpdateInfo>& info) {
  // Change lines win over notes, so a card that shows both results never repeats itself with two
  // descriptions.
  if (!info || !info->changes().empty()) return {};
  std::optional<std::string> notes = info->meaningfulNotes();
  return notes ? QString::fromStdString(*notes) : QString();
}

QColor ThemeColor(bool dark, const char* light_hex, const char* dark_hex) {
  return QColor(QString::fromLatin1(dark ? dark_hex : light_hex));
}

}  // namespace vantora::ui::update
