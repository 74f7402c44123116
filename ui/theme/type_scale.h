// The design system's type scale: every text style a view uses, by role name, so that sizes,
// weights, line heights and letter spacing live here and no view writes a font size of its own.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vantora::ui::theme {

struct TextStyle {
  double size;            // logical pixels
  int weight;             // 100..900
  double line_height;     // a multiple of the size; 0 for the font's own
  double letter_spacing;  // logical pixels
};

struct NamedTextStyle {
  std::string_view role;
  TextStyle style;
};

std::span<const NamedTextStyle> TextStyles();
std::optional<TextStyle> FindTextStyle(std::string_view role);

}  // namespace vantora::ui::theme
