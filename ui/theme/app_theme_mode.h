// The stored theme setting ("system", "light", "dark") and how it becomes the light or dark
// theme the application shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantora::ui::theme {

enum class Brightness { kLight, kDark };

// No text gives "system"; otherwise the text trimmed and lower-cased when it is "light" or
// "dark", and "system" for anything else.
std::string NormalizeThemeSetting(const std::optional<std::string_view>& setting);

// "dark" and "light" win over the platform; "system" follows the platform brightness and, when
// that is unknown, gives the dark theme.
Brightness ResolveThemeMode(std::optional<Brightness> platform, std::string_view setting);

// Unicode-aware helpers shared by the settings model: surrounding white space removed, and the
// lower-case form.
std::string TrimText(std::string_view text);
std::string LowerText(std::string_view text);

}  // namespace vantora::ui::theme
