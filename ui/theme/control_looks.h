// What the theme's text and tonal buttons, input fields, chips and segmented buttons draw, in
// the plain theme and in its glass variant, and the local theme a page surface gives the app
// bar, cards, list tiles and chips of the screen on it.
#pragma once

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::theme {

// A control's frame: fill, content colour, line and corners, with its minimum size.
struct ControlLook {
  Argb background = 0;
  Argb foreground = 0;
  Argb outline = 0;
  double outline_width = 0;  // 0 for no line
  double radius = 0;
  double min_width = 0;
  double min_height = 0;
};

// A text button; `tonal` is the tonal variant (a filled button in the secondary container's
// colours; in glass, the filled glass button).
ControlLook TextButtonLook(Brightness brightness, bool glass, bool tonal,
                           const InteractionStates& states);

// The frame of a text field; `focused` draws the focus line.
ControlLook FieldLook(Brightness brightness, bool glass, const InteractionStates& states);

// One segment of a segmented button.
ControlLook SegmentLook(Brightness brightness, bool glass, bool selected,
                        const InteractionStates& states);

// A chip outside a page surface.
ControlLook ChipLook(Brightness brightness, bool glass);

// The local theme of a screen on the page surface; `embedded` when the screen is a page of the
// shell, whose own background and scrim then show through.
struct PageSurfaceTheme {
  // Behind the screen, unless embedded: the animated background under this tint.
  bool shows_background;
  Argb tint;
  double tint_opacity;

  Argb app_bar_background;
  Argb app_bar_title;
  double toolbar_height;

  ControlLook card;

  double tile_padding_horizontal;
  double tile_padding_vertical;
  Argb tile_icon;
  double tile_leading_min_width;
  double tile_gap;  // between the leading icon and the title
  Argb tile_title;
  Argb tile_subtitle;

  ControlLook chip;
};
PageSurfaceTheme PageSurfaceLook(Brightness brightness, bool embedded);

}  // namespace vantora::ui::theme
