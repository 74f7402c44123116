/*
 * Supplies the colours of both themes and the arithmetic on ARGB values behind them. The two main
 * palettes are built once and shared by reference; the glass palette is worked out on each call by
 * setting fixed opacities on white, the ink and the text, and a glass button's look is then picked
 * from it by state. Apart from the two cached palettes nothing is remembered between calls, so
 * equal arguments give equal results.
 */
#include "ui/theme/reredav_theme.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vantora::ui::theme {
namespace {

constexpr Argb kWhite = 0xFFFFFFFF;

uint32_t Channel(Argb c, int shift) { return (c >> shift) & 0xFF; }

// The palette starts zeroed, so a colour field not assigned here would be 0, which draws as fully
// transparent.
ThemePalette MakeLight() {
  ThemePalette p{};
  p.brightness = Brightness::kLight;
  p.text = 0xFF172234;
  p.scaffold_background = 0xFFE6E9F4;
  p.app_bar_background = 0xFFE6E9F4;
  p.app_bar_foreground = 0xFF172234;
  p.seed = 0xFF1A2C49;
  p.scheme = {.primary = 0xFF1A2C49,
              .surface = 0xFFF2F4FA,
              .surface_container_low = 0xFFE6E9F4,
              .surface_container_highest = 0xFFD9DEEA,
              .outline = 0xFF566581,
              .outline_variant = 0xFF7685A1,
              .on_surface = 0xFF172234,
              .on_surface_variant = 0xFF29364E,
              .secondary_container = 0xFFD3D9E8,
              .on_secondary_container = 0xFF172234};
  p.divider = 0xFF7685A1;
  p.component_line = 0xFF7685A1;
  p.dialog_background = 0xF5F6F8FD;
  p.dialog_outline = WithOpacity(0xFF172234, 12);
  p.filled_button_background = 0xFF3D456A;
  p.filled_button_foreground = kWhite;
  p.outlined_button_foreground = 0xFF172234;
  p.text_button_foreground_set = true;
  p.text_button_foreground = 0xFF1A2C49;
  p.snack_bar_action = 0xFF1A2C49;
  p.dialog_content_text = 0xFF29364E;
  p.dialog_title_text = 0xFF172234;
  p.list_tile_secondary = 0xFF29364E;
  p.input_fill = 0xFFF2F4FA;
  p.input_focused_outline = 0xFF1A2C49;
  p.input_enabled_outline = 0xFF7685A1;
  return p;
}

ThemePalette MakeDark() {
  ThemePalette p{};
  p.brightness = Brightness::kDark;
  p.text = 0xFFE8E9F6;
  p.scaffold_background = 0xFF1B2030;
  p.app_bar_background = 0xFF1B2030;
  p.app_bar_foreground = 0xFFE8E9F6;
  p.seed = 0xFFBBC3E8;
  p.scheme = {.primary = 0xFFBBC3E8,
              .surface = 0xFF252E44,
              .surface_container_low = 0xFF1B2030,
              .surface_container_highest = 0xFF414A64,
              .outline = 0xFF8291AE,
              .outline_variant = 0xFF52617F,
              .on_surface = 0xFFE8E9F6,
              .on_surface_variant = 0xFFC1C6DE,
              .secondary_container = 0xFF363E59,
              .on_secondary_container = 0xFFE8E9F6};
  p.divider = 0xFF465370;
  p.component_line = 0xFF52617F;
  p.dialog_background = 0xF2111633;
  p.dialog_outline = WithOpacity(kWhite, 14);
  p.filled_button_background = 0xFFC0C4E7;
  p.filled_button_foreground = 0xFF282D48;
  p.outlined_button_foreground = 0xFFE8E9F6;
  // While this flag is false the 0 below is not a colour to draw; a reader must test the flag
  // first, or the label would be invisible.
  p.text_button_foreground_set = false;
  p.text_button_foreground = 0;
  p.snack_bar_action = 0xFFBBC3E8;
  p.dialog_content_text = 0xFFC1C6DE;
  p.dialog_title_text = kWhite;
  p.list_tile_secondary = 0xFFC1C6DE;
  p.input_fill = 0xFF20283A;
  p.input_focused_outline = 0xFFBBC3E8;
  p.input_enabled_outline = 0xFF63718E;
  return p;
}

}  // namespace

// Replaces the colour's own opacity instead of scaling it. Clamping keeps the alpha within one
// byte before the shift; 50 % is 127.5, which rounds up to 128, or 0x80.
Argb WithOpacity(Argb color, double percent) {
  auto alpha = static_cast<uint32_t>(std::lround(std::clamp(percent, 0.0, 100.0) / 100.0 * 255));
  return (alpha << 24) | (color & 0x00FFFFFF);
}

// Channels are not premultiplied, so each is weighted by its colour's share and divided by the
// resulting opacity. White at 0x80 over opaque black gives 128 in each channel: 0xFF808080.
Argb Composite(Argb top, Argb bottom) {
  double ta = Channel(top, 24) / 255.0;
  double ba = Channel(bottom, 24) / 255.0;
  double out_a = ta + ba * (1 - ta);
  // Both colours are fully transparent, and mix would divide by zero.
  if (out_a <= 0) return 0;
  auto mix = [&](int shift) {
    double v = (Channel(top, shift) * ta + Channel(bottom, shift) * ba * (1 - ta)) / out_a;
    return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  };
  auto a = static_cast<uint32_t>(std::lround(out_a * 255));
  return (a << 24) | (mix(16) << 16) | (mix(8) << 8) | mix(0);
}

namespace {

// Undoes the sRGB transfer curve. Channel values up to 10 (10 / 255 is about 0.0392) take the
// straight segment, those from 11 the power curve.
double Linear(uint32_t channel) {
  double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(Argb c) {
  return 0.2126 * Linear(Channel(c, 16)) + 0.7152 * Linear(Channel(c, 8)) +
         0.0722 * Linear(Channel(c, 0));
}

}  // namespace

// Taking the larger luminance as the numerator makes dark on light and light on dark count alike.
// White on black gives 1.05 / 0.05 = 21.
double ContrastRatio(Argb foreground, Argb background) {
  Argb ground = Composite(background, 0xFF000000);
  double a = Luminance(Composite(foreground, ground));
  double b = Luminance(ground);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The local statics are built on first use, once even with several threads, and last until the
// program ends, so a caller may keep the reference.
const ThemePalette& ReredavTheme(Brightness brightness) {
  static const ThemePalette kLight = MakeLight();
  static const ThemePalette kDark = MakeDark();
  return brightness == Brightness::kDark ? kDark : kLight;
}

GlassPalette AtmosphereGlassTheme(Brightness brightness) {
  bool dark = brightness == Brightness::kDark;
  GlassPalette g{};
  g.text = dark ? 0xFFEDEFFA : 0xFF172234;
  g.ink = dark ? kWhite : 0xFF172234;
  g.fill = WithOpacity(kWhite, dark ? 7 : 45);
  g.fill_active = WithOpacity(kWhite, dark ? 13 : 70);
  // The ink and text must be assigned before this point, since the remaining lines and texts are
  // derived from them.
  g.line = WithOpacity(g.ink, dark ? 26 : 22);
  g.focus_line = WithOpacity(g.ink, dark ? 70 : 60);
  g.disabled_text = WithOpacity(g.text, 45);
  g.field_fill = WithOpacity(kWhite, dark ? 5 : 50);
  g.segment_selected = WithOpacity(g.ink, dark ? 14 : 10);
  return g;
}

GlassButtonLook GlassButton(const GlassPalette& glass, bool quiet,
                            const InteractionStates& states) {
  GlassButtonLook look{};
  // Tested before hovered and pressed, so a quiet or disabled button stays unfilled under the
  // pointer.
  if (quiet || states.disabled) {
    look.background = 0;
  } else if (states.hovered || states.pressed) {
    look.background = glass.fill_active;
  } else {
    look.background = glass.fill;
  }
  look.foreground = states.disabled ? glass.disabled_text : glass.text;
  // Focus outranks disabled for the outline only: with both flags set, the button has the focus
  // line and the disabled text colour.
  if (states.focused) {
    look.outline = glass.focus_line;
    look.outline_width = 1.5;
  } else if (states.disabled) {
    look.outline = WithOpacity(glass.ink, 12);
    look.outline_width = 1;
  } else {
    look.outline = glass.line;
    look.outline_width = 1;
  }
  return look;
}

nlohmann::ordered_json AtmosphereStyle::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = 2;
  out["mobileTitleSize"] = mobile_title_size;
  out["mobileHeroY"] = mobile_hero_y;
  out["mobileInset"] = mobile_inset;
  out["buttonHeight"] = button_height;
  out["buttonWidthFactor"] = button_width_factor;
  out["backgroundOpacity"] = background_opacity;
  return out;
}

double EaseOutCubic(double t) {
  t = std::clamp(t, 0.0, 1.0);
  double u = 1 - t;
  return 1 - u * u * u;
}

PageTransitionFrame PageTransitionAt(double forward_progress, bool reduced_motion) {
  if (reduced_motion) return {.opacity = 1, .offset_fraction = 0};
  double eased = EaseOutCubic(forward_progress);
  // At progress 0.5 the easing gives 1 - 0.125 = 0.875, so the offset is 0.018 * 0.125 = 0.00225
  // of the height.
  return {.opacity = eased, .offset_fraction = 0.018 * (1 - eased)};
}

}  // namespace vantora::ui::theme
