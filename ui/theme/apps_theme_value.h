// The per-user "apps use the light theme" value: the one source of the system's light or dark
// choice that the window frame and the "system" theme setting both follow.
#pragma once

#include <cstdint>
#include <optional>

namespace vantora::ui::theme {

inline constexpr char kPersonalizeKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr char kAppsUseLightTheme[] = "AppsUseLightTheme";

// The DWORD AppsUseLightTheme of the current user, or nothing when it cannot be read.
std::optional<uint32_t> ReadAppsUseLightTheme();

}  // namespace vantora::ui::theme
