#include "ui/settings/setting_text.h"

#include <QString>

namespace vantora::ui::settings {
namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string TrimText(std::string_view text) {
  // QString::trimmed strips every Unicode space character, as the stored texts may carry any.
  QString trimmed = FromUtf8(text).trimmed();
  // A byte order mark at either end counts as white space too.
  while (trimmed.startsWith(QChar(0xFEFF)) || trimmed.endsWith(QChar(0xFEFF))) {
    if (trimmed.startsWith(QChar(0xFEFF))) trimmed.remove(0, 1);
    if (trimmed.endsWith(QChar(0xFEFF))) trimmed.chop(1);
    trimmed = trimmed.trimmed();
  }
  return trimmed.toStdString();
}

std::string LowerText(std::string_view text) { return FromUtf8(text).toLower().toStdString(); }

std::string NormalizeThemeSetting(const std::optional<std::string_view>& setting) {
  if (!setting) return "system";
  std::string value = LowerText(TrimText(*setting));
  if (value == "light" || value == "dark") return value;
  return "system";
}

}  // namespace vantora::ui::settings
