/*
 * Computes the colours, lines, corners and minimum sizes of controls from the brightness, the
 * glass flag and the interaction states. Each look function takes its colours from the plain
 * palette or the glass one and returns a plain value; nothing is kept between calls, so a caller
 * asks again when a state changes. Hover and press go through WithOverlay and the focus line of
 * buttons and segments through ApplyFocus, which overwrites the outline and so has to run after it
 * is set.
 */
#include "ui/theme/control_looks.h"

namespace vantora::ui::theme {
namespace {

constexpr Argb kNone = 0;

bool IsDark(Brightness brightness) { return brightness == Brightness::kDark; }

// The hover and press overlay of a control drawn in `ink` over `base`.
Argb WithOverlay(Argb base, Argb ink, const InteractionStates& states) {
  // Opacity in percent. Press wins over hover when both are set, so the two never add up.
  double overlay = states.pressed ? 10 : states.hovered ? 8 : 0;
  // With no overlay the base is returned untouched, so a transparent fill stays exactly kNone.
  if (overlay == 0) return base;
  return Composite(WithOpacity(ink, overlay), base);
}

// Keyboard focus: the scheme's primary at 2 px in the plain theme, F at 1.5 px in glass.
void ApplyFocus(ControlLook& look, const ThemePalette& palette, const GlassPalette& glass,
                bool is_glass) {
  look.outline = is_glass ? glass.focus_line : palette.scheme.primary;
  look.outline_width = is_glass ? 1.5 : 2;
}

}  // namespace

ControlLook TextButtonLook(Brightness brightness, bool glass, bool tonal,
                           const InteractionStates& states) {
  const ThemePalette& palette = ReredavTheme(brightness);
  const ColorScheme& scheme = palette.scheme;
  const GlassPalette g = AtmosphereGlassTheme(brightness);
  ControlLook look{.min_width = 48, .min_height = 48};

  // GlassButton gets the states itself, so this branch returns before the focus step at the end;
  // only the corner radius and the minimum size are set here.
  if (tonal && glass) {
    GlassButtonLook button = GlassButton(g, /*quiet=*/false, states);
    look.background = button.background;
    look.foreground = button.foreground;
    look.outline = button.outline;
    look.outline_width = button.outline_width;
    look.radius = 14;
    return look;
  }
  if (tonal) {
    look.radius = ThemeMetrics::kFilledButtonRadius;
    if (states.disabled) {
      // As on the button surface: the secondary text colour stays readable on this fill.
      look.background = scheme.surface_container_highest;
      look.foreground = scheme.on_surface_variant;
    } else {
      // The foreground is set first because the overlay is drawn in it.
      look.foreground = scheme.on_secondary_container;
      look.background = WithOverlay(scheme.secondary_container, look.foreground, states);
    }
  } else {
    look.radius = glass ? 14 : ThemeMetrics::kTextButtonRadius;
    look.min_height = glass ? 44 : 48;
    // The flag, not the colour's value, tells whether the palette overrides the primary colour.
    // Glass replaces either choice with its text colour at 82 %.
    Argb ink = palette.text_button_foreground_set ? palette.text_button_foreground : scheme.primary;
    if (glass) ink = WithOpacity(g.text, 82);
    if (states.disabled) {
      look.foreground = glass ? g.disabled_text : scheme.on_surface_variant;
      look.background = kNone;
    } else {
      look.foreground = ink;
      // The glass ink is translucent, so its alpha is forced to full first: 0xD1172234 becomes
      // 0xFF172234. The overlay then starts from an opaque ink in both themes.
      look.background = WithOverlay(kNone, ink | 0xFF000000, states);
    }
  }
  if (states.focused && !states.disabled) ApplyFocus(look, palette, g, glass);
  return look;
}

// One state decides the line: disabled comes before focused, and focused before rest. Hover and
// press change nothing on a field.
ControlLook FieldLook(Brightness brightness, bool glass, const InteractionStates& states) {
  const ThemePalette& palette = ReredavTheme(brightness);
  const GlassPalette g = AtmosphereGlassTheme(brightness);
  ControlLook look{.min_width = 0, .min_height = 48};
  look.radius = glass ? 14 : ThemeMetrics::kInputRadius;
  look.background = glass ? g.field_fill : palette.input_fill;
  look.foreground = glass ? g.text : palette.text;
  if (states.disabled) {
    look.foreground = glass ? g.disabled_text : palette.scheme.on_surface_variant;
    // A disabled field keeps its fill and its 1 px line, but the line fades to 12 % of the ink.
    look.outline = WithOpacity(glass ? g.ink : palette.scheme.on_surface, 12);
    look.outline_width = 1;
  } else if (states.focused) {
    look.outline = glass ? g.focus_line : palette.input_focused_outline;
    look.outline_width = glass ? 1.5 : 2;
  } else {
    look.outline = glass ? g.line : palette.input_enabled_outline;
    look.outline_width = 1;
  }
  return look;
}

ControlLook SegmentLook(Brightness brightness, bool glass, bool selected,
                        const InteractionStates& states) {
  const ThemePalette& palette = ReredavTheme(brightness);
  const ColorScheme& scheme = palette.scheme;
  const GlassPalette g = AtmosphereGlassTheme(brightness);
  ControlLook look{.min_width = 48, .min_height = 48};
  if (glass) {
    look.radius = 14;
    look.foreground = states.disabled ? g.disabled_text : g.text;
    // An unselected segment has no fill of its own, so what lies behind it shows through; in glass
    // the text colour is the same either way.
    look.background = selected ? g.segment_selected : kNone;
    look.outline = g.line;
  } else {
    look.radius = ThemeMetrics::kTextButtonRadius;
    look.foreground = states.disabled ? scheme.on_surface_variant
                      : selected      ? scheme.on_secondary_container
                                      : scheme.on_surface;
    look.background = selected ? scheme.secondary_container : kNone;
    look.outline = palette.component_line;
  }
  look.outline_width = 1;
  // A disabled segment gets neither overlay nor focus line, but still shows whether it is
  // selected. On an enabled one, focus replaces the 1 px line set just above.
  if (!states.disabled) {
    look.background = WithOverlay(look.background, look.foreground, states);
    if (states.focused) ApplyFocus(look, palette, g, glass);
  }
  return look;
}

// Takes no states: glass changes only the line colour and the corners, while the label keeps the
// scheme's colour.
ControlLook ChipLook(Brightness brightness, bool glass) {
  const ThemePalette& palette = ReredavTheme(brightness);
  const GlassPalette g = AtmosphereGlassTheme(brightness);
  return {.background = kNone,
          .foreground = palette.scheme.on_surface,
          .outline = glass ? g.line : palette.scheme.outline,
          .outline_width = 1,
          .radius = glass ? 12.0 : 8.0,
          .min_width = 0,
          .min_height = 32};
}

// Embedding changes the background, the tiles' side padding and the chips; brightness also picks
// the tint's opacity and the chip label's colour source.
PageSurfaceTheme PageSurfaceLook(Brightness brightness, bool embedded) {
  const ColorScheme& scheme = ReredavTheme(brightness).scheme;
  bool dark = IsDark(brightness);
  PageSurfaceTheme t{};
  t.shows_background = !embedded;
  t.tint = scheme.surface_container_low;
  t.tint_opacity = dark ? 0.7 : 0.4;

  t.app_bar_background = scheme.surface_container_low;
  t.app_bar_title = scheme.on_surface;
  t.toolbar_height = 64;

  t.card = {.background = scheme.surface,
            .foreground = scheme.on_surface,
            .outline = scheme.outline_variant,
            .outline_width = 1,
            .radius = 16,
            .min_width = 0,
            .min_height = 0};

  t.tile_padding_horizontal = embedded ? 0 : 16;
  t.tile_padding_vertical = 6;
  t.tile_icon = scheme.on_surface_variant;
  t.tile_leading_min_width = 24;
  t.tile_gap = 12;
  t.tile_title = scheme.on_surface;
  t.tile_subtitle = scheme.on_surface_variant;

  // An embedded chip is a 1 px line at 24 % with no fill; otherwise it is a filled shape with no
  // line.
  t.chip = {.background = embedded ? kNone : scheme.secondary_container,
            .foreground = dark ? scheme.on_surface_variant : scheme.primary,
            .outline = embedded ? WithOpacity(scheme.on_surface, 24) : kNone,
            .outline_width = embedded ? 1.0 : 0.0,
            .radius = 12,
            .min_width = 0,
            .min_height = 32};
  return t;
}

}  // namespace vantora::ui::theme
