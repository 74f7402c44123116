// The application's light and dark themes, the glass variant of the shell's secondary pages, the
// design system's fixed style numbers and the page transition; colours are 32-bit ARGB values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ui/theme/app_theme_mode.h"

namespace vantora::ui::theme {

using Argb = uint32_t;

// `color` with its opacity set to `percent` % (rounded to the nearest step of 1/255).
Argb WithOpacity(Argb color, double percent);
// `top` composited over the opaque or translucent `bottom` (source-over).
Argb Composite(Argb top, Argb bottom);
// The contrast ratio (1 to 21) of `foreground`, composited over `background`, against the
// background; a translucent background counts as laid on black.
double ContrastRatio(Argb foreground, Argb background);

struct ColorScheme {
  Argb primary;
  Argb surface;
  Argb surface_container_low;
  Argb surface_container_highest;
  Argb outline;
  Argb outline_variant;
  Argb on_surface;
  Argb on_surface_variant;
  Argb secondary_container;
  Argb on_secondary_container;
};

// The roles and component colours the theme replaces in the toolkit's base theme.
struct ThemePalette {
  Brightness brightness;
  Argb text;  // body, display and title text
  Argb scaffold_background;
  Argb app_bar_background;
  Argb app_bar_foreground;
  Argb seed;
  ColorScheme scheme;
  Argb divider;
  Argb component_line;     // cards, outlined and segmented buttons
  Argb dialog_background;  // also snack bars
  Argb dialog_outline;     // also snack bars
  Argb filled_button_background;
  Argb filled_button_foreground;
  Argb outlined_button_foreground;
  // Nothing for the toolkit's default.
  bool text_button_foreground_set;
  Argb text_button_foreground;
  Argb snack_bar_action;
  Argb dialog_content_text;
  Argb dialog_title_text;
  Argb list_tile_secondary;  // icon and subtitle
  Argb input_fill;
  Argb input_focused_outline;  // 2 px
  Argb input_enabled_outline;  // 1 px
};

// Shapes and sizes that are the same in both brightnesses, in logical pixels.
struct ThemeMetrics {
  static constexpr double kDialogRadius = 22;
  static constexpr double kDialogTitleSize = 22;
  static constexpr double kDialogContentSize = 15;
  static constexpr double kButtonMinSize = 48;
  static constexpr double kFilledButtonRadius = 12;
  static constexpr double kFilledButtonLabelSize = 15;
  static constexpr double kOutlinedButtonLabelSize = 14;
  static constexpr double kTextButtonRadius = 8;
  static constexpr double kCardRadius = 14;
  static constexpr double kSnackBarRadius = 14;
  static constexpr double kInputRadius = 12;
  static constexpr double kInputPadding = 16;
  static constexpr double kBodyMediumSize = 14;
  static constexpr double kTitleMediumSize = 16;
};

const ThemePalette& ReredavTheme(Brightness brightness);

// The glass variant: translucent buttons and fields over the animated background.
struct GlassPalette {
  Argb text;           // T
  Argb ink;            // I
  Argb fill;           // G
  Argb fill_active;    // H, hovered or pressed
  Argb line;           // B
  Argb focus_line;     // F
  Argb disabled_text;  // D
  Argb field_fill;
  Argb segment_selected;  // I at 14 % (dark) or 10 % (light)
};
GlassPalette AtmosphereGlassTheme(Brightness brightness);

struct InteractionStates {
  bool disabled = false;
  bool focused = false;
  bool hovered = false;
  bool pressed = false;
};

// What a glass button draws in the given states.
struct GlassButtonLook {
  Argb background;
  Argb foreground;
  Argb outline;
  double outline_width;
};
GlassButtonLook GlassButton(const GlassPalette& glass, bool quiet, const InteractionStates& states);

// The design system's tunable numbers; only background_opacity is read.
struct AtmosphereStyle {
  double mobile_title_size = 46.32;
  double mobile_hero_y = 0.3696;
  double mobile_inset = 23.2;
  double button_height = 70.08;
  double button_width_factor = 1.0;
  double background_opacity = 1.0;

  // {"version": 2, the six numbers as reals}.
  nlohmann::ordered_json ToJson() const;
};

// One frame of the page transition of a pushed screen: the child fades in while it slides up
// from 1.8 % of its height, both by the ease-out cubic of the route's animation (0 covered,
// 1 in place), which runs forwards as the screen is pushed and backwards as it is popped; the
// screen underneath neither moves nor fades. With reduced motion it is shown at once.
struct PageTransitionFrame {
  double opacity;
  double offset_fraction;  // of the child's height, downwards
};
PageTransitionFrame PageTransitionAt(double forward_progress, bool reduced_motion);
// How long the route's animation runs from one end to the other, either way: the toolkit's own
// page route duration.
inline constexpr int kPageTransitionMs = 300;

double EaseOutCubic(double t);

}  // namespace vantora::ui::theme
