/*
 * Maps a stored theme setting to a brightness: whatever normalises to neither "dark" nor "light"
 * takes the platform's value, or dark without one.
 */
#include "ui/theme/app_theme_mode.h"

#include <string>

#include "ui/settings/setting_text.h"

namespace vantora::ui::theme {

Brightness ResolveThemeMode(std::optional<Brightness> platform, std::string_view setting) {
  const std::string normalized = settings::NormalizeThemeSetting(setting);
  if (normalized == "dark") return Brightness::kDark;
  if (normalized == "light") return Brightness::kLight;
  return platform.value_or(Brightness::kDark);
}

}  // namespace vantora::ui::theme
