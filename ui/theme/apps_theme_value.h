// The user's appearance values of the system: the per-user "apps use the light theme" value, the
// one source of the system's light or dark choice that the window frame and the "system" theme
// setting both follow, and the text size the user asks of every application.
#pragma once

#include <cstdint>
#include <optional>

namespace vantora::ui::theme {

inline constexpr char kPersonalizeKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr char kAppsUseLightTheme[] = "AppsUseLightTheme";

// The DWORD AppsUseLightTheme of the current user, or nothing when it cannot be read.
std::optional<uint32_t> ReadAppsUseLightTheme();

inline constexpr char kAccessibilityKey[] = "Software\\Microsoft\\Accessibility";
inline constexpr char kTextScaleFactor[] = "TextScaleFactor";

// The DWORD TextScaleFactor of the current user: the text size in percent of the normal one
// (the system offers 100 to 225); nothing when it is not set or cannot be read.
std::optional<uint32_t> ReadTextScaleFactor();

}  // namespace vantora::ui::theme
