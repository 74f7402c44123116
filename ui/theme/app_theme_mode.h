// How the stored theme setting ("system", "light", "dark") becomes the light or dark theme the
// application shows.
#pragma once

#include <optional>
#include <string_view>

namespace vantora::ui::theme {

enum class Brightness { kLight, kDark };

// "dark" and "light" win over the platform; "system" follows the platform brightness and, when
// that is unknown, gives the dark theme. The setting is read as the settings model normalises it.
Brightness ResolveThemeMode(std::optional<Brightness> platform, std::string_view setting);

}  // namespace vantora::ui::theme
