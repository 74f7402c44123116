// How the settings model reads its stored texts: surrounding white space removed (any Unicode
// space and a byte order mark), the lower-case form, and the theme setting's three values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantora::ui::settings {

// The text without the white space around it; any Unicode space character counts, and so does a
// byte order mark at either end.
std::string TrimText(std::string_view text);
// The Unicode lower-case form.
std::string LowerText(std::string_view text);

// The stored theme setting ("system", "light", "dark"): no text gives "system"; otherwise the text
// trimmed and lower-cased when it is "light" or "dark", and "system" for anything else.
std::string NormalizeThemeSetting(const std::optional<std::string_view>& setting);

}  // namespace vantora::ui::settings
