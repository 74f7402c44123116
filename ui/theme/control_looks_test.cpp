// The frames of the theme's text and tonal buttons, fields, chips and segmented buttons, plain
// and in glass, and the page surface's local theme, in both brightnesses.
#include "ui/theme/control_looks.h"

#include <gtest/gtest.h>

namespace vantora::ui::theme {
namespace {

// Spelled out here instead of shared with the code under test, whose own constant is local to its
// source file.
constexpr Argb kNoFill = 0;
constexpr Brightness kLightTheme = Brightness::kLight;
constexpr Brightness kDarkTheme = Brightness::kDark;

const char* BrightnessName(Brightness b) { return b == kDarkTheme ? "dark" : "light"; }

// Alpha of n % of 255, rounded, as the values below are written.
// Glass fields are translucent with the glass lines; plain ones opaque with the theme's lines.
TEST(ControlLooksTest, FieldsGlassOrPlain) {
  // Colours are 0xAARRGGBB. The glass rows differ from the plain ones in alpha as well as in
  // colour.
  struct Case {
    Brightness brightness;
    bool glass;
    Argb fill, line, focus_line, text;
    double radius, focus_width;
  };
  // Alpha bytes by example: 0x80 is 128, or 50 % of 255 rounded up from 127.5; 0x38 is 56, or 22
  // %; 0x99 is 153, or 60 %. In the dark row 0x0D is 5 %, 0x42 is 26 % and 0xB3 is 70 %.
  for (Case c : {Case{kLightTheme, true, 0x80FFFFFF, 0x38172234, 0x99172234, 0xFF172234, 14, 1.5},
                 Case{kDarkTheme, true, 0x0DFFFFFF, 0x42FFFFFF, 0xB3FFFFFF, 0xFFEDEFFA, 14, 1.5},
                 Case{kLightTheme, false, 0xFFF2F4FA, 0xFF7685A1, 0xFF1A2C49, 0xFF172234, 12, 2},
                 Case{kDarkTheme, false, 0xFF20283A, 0xFF63718E, 0xFFBBC3E8, 0xFFE8E9F6, 12, 2}}) {
    // Names the row in a failure message, since all rows run through the same assertions.
    SCOPED_TRACE(::testing::Message() << BrightnessName(c.brightness) << (c.glass ? " glass" : ""));
    ControlLook rest = FieldLook(c.brightness, c.glass, {});
    EXPECT_EQ(rest.background, c.fill);
    EXPECT_EQ(rest.outline, c.line);
    EXPECT_DOUBLE_EQ(rest.outline_width, 1);
    EXPECT_DOUBLE_EQ(rest.radius, c.radius);
    EXPECT_EQ(rest.foreground, c.text);
    // Focus may change only the line: the fill is compared with the same value as at rest, while
    // the outline takes the focus colour and grows from 1 to 1.5 px in glass or 2 px in the plain
    // theme.
    ControlLook focused = FieldLook(c.brightness, c.glass, {.focused = true});
    EXPECT_EQ(focused.background, c.fill);
    EXPECT_EQ(focused.outline, c.focus_line);
    EXPECT_DOUBLE_EQ(focused.outline_width, c.focus_width);
  }
}

TEST(ControlLooksTest, GlassSegmentsTintOnlyTheSelectedOne) {
  struct Case {
    Brightness brightness;
    Argb selected, line, text;
  };
  // The selected tint is 10 % of the dark ink in the light theme (0x1A = 26) and 14 % white in the
  // dark one (0x24 = 36).
  for (Case c : {Case{kLightTheme, 0x1A172234, 0x38172234, 0xFF172234},
                 Case{kDarkTheme, 0x24FFFFFF, 0x42FFFFFF, 0xFFEDEFFA}}) {
    SCOPED_TRACE(BrightnessName(c.brightness));
    ControlLook on = SegmentLook(c.brightness, true, /*selected=*/true, {});
    ControlLook off = SegmentLook(c.brightness, true, false, {});
    EXPECT_EQ(on.background, c.selected);
    EXPECT_EQ(off.background, kNoFill);
    // Line, text colour and corners must be the same for both, so the fill alone marks the
    // selection.
    for (const ControlLook& look : {on, off}) {
      EXPECT_EQ(look.outline, c.line);
      EXPECT_EQ(look.foreground, c.text);
      EXPECT_DOUBLE_EQ(look.radius, 14);
    }
    // The plain segmented button: 8 px corners and the theme's component line.
    ControlLook plain = SegmentLook(c.brightness, false, true, {});
    EXPECT_DOUBLE_EQ(plain.radius, 8);
    EXPECT_EQ(plain.outline, c.brightness == kDarkTheme ? 0xFF52617Fu : 0xFF7685A1u);
  }
}

// Covers the button without a container: at rest it has no fill, and only its text, corners and
// minimum height differ between plain and glass.
TEST(ControlLooksTest, TextButtonsPlainAndGlass) {
  struct Case {
    Brightness brightness;
    bool glass;
    Argb foreground;
    double radius, min_height;
  };
  // The glass text is the field text colour at 82 %: 0xD1 is 209 of 255. Glass buttons may also be
  // 44 high where plain ones need 48.
  for (Case c :
       {Case{kLightTheme, false, 0xFF1A2C49, 8, 48}, Case{kDarkTheme, false, 0xFFBBC3E8, 8, 48},
        Case{kLightTheme, true, 0xD1172234, 14, 44}, Case{kDarkTheme, true, 0xD1EDEFFA, 14, 44}}) {
    SCOPED_TRACE(::testing::Message() << BrightnessName(c.brightness) << (c.glass ? " glass" : ""));
    ControlLook look = TextButtonLook(c.brightness, c.glass, /*tonal=*/false, {});
    EXPECT_EQ(look.foreground, c.foreground);
    EXPECT_EQ(look.background, kNoFill);
    EXPECT_DOUBLE_EQ(look.radius, c.radius);
    EXPECT_DOUBLE_EQ(look.min_width, 48);
    EXPECT_DOUBLE_EQ(look.min_height, c.min_height);
    // Checks only that hovering draws something; the exact overlay colour is not pinned, so its
    // strength can change without breaking this test.
    EXPECT_NE(TextButtonLook(c.brightness, c.glass, false, {.hovered = true}).background, kNoFill);
  }
  // Disabled text stays readable on the theme's ground.
  for (Brightness b : {kLightTheme, kDarkTheme}) {
    ControlLook disabled = TextButtonLook(b, false, false, {.disabled = true});
    // The ratio is taken against the scaffold colour because a disabled text button has no fill of
    // its own. The limit of 3 is checked for the plain theme only.
    EXPECT_GE(ContrastRatio(disabled.foreground, ReredavTheme(b).scaffold_background), 3)
        << BrightnessName(b);
  }
}

TEST(ControlLooksTest, TonalButtonsUseTheSecondaryContainerOrTheGlassFill) {
  struct Case {
    Brightness brightness;
    Argb fill, text, glass_fill;
  };
  // The glass fills are white at 45 % in the light theme (0x73 = 115) and at 7 % in the dark one
  // (0x12 = 18).
  for (Case c : {Case{kLightTheme, 0xFFD3D9E8, 0xFF172234, 0x73FFFFFF},
                 Case{kDarkTheme, 0xFF363E59, 0xFFE8E9F6, 0x12FFFFFF}}) {
    SCOPED_TRACE(BrightnessName(c.brightness));
    ControlLook plain = TextButtonLook(c.brightness, false, /*tonal=*/true, {});
    EXPECT_EQ(plain.background, c.fill);
    EXPECT_EQ(plain.foreground, c.text);
    EXPECT_DOUBLE_EQ(plain.radius, 12);
    // Goes through the branch that copies its colours from GlassButton, so this also pins that
    // function's fill at rest.
    ControlLook glass = TextButtonLook(c.brightness, true, true, {});
    EXPECT_EQ(glass.background, c.glass_fill);
    EXPECT_DOUBLE_EQ(glass.radius, 14);
  }
}

TEST(ControlLooksTest, GlassChipsAreOutlinedInTheGlassLine) {
  // The same line colours as the glass fields and segments above; a change to the glass line shows
  // up in all three tests.
  EXPECT_EQ(ChipLook(kLightTheme, true).outline, 0x38172234u);
  EXPECT_EQ(ChipLook(kDarkTheme, true).outline, 0x42FFFFFFu);
  for (Brightness b : {kLightTheme, kDarkTheme}) {
    EXPECT_EQ(ChipLook(b, true).background, kNoFill);
    EXPECT_DOUBLE_EQ(ChipLook(b, true).radius, 12);
  }
}

// Crosses both brightnesses with embedded and standalone. Fill and line exclude each other in
// every row: where one is set, the other is kNoFill.
TEST(PageSurfaceThemeTest, EmbeddedOrNot) {
  struct Case {
    Brightness brightness;
    bool embedded;
    double tile_padding;
    Argb chip_fill, chip_line, chip_label;
    bool background;
  };
  // The embedded line is the on-surface colour at 24 % (0x3D = 61). The label depends on the
  // brightness alone, so it repeats within each pair of rows.
  for (Case c : {Case{kLightTheme, true, 0, kNoFill, 0x3D172234, 0xFF1A2C49, false},
                 Case{kLightTheme, false, 16, 0xFFD3D9E8, kNoFill, 0xFF1A2C49, true},
                 Case{kDarkTheme, true, 0, kNoFill, 0x3DE8E9F6, 0xFFC1C6DE, false},
                 Case{kDarkTheme, false, 16, 0xFF363E59, kNoFill, 0xFFC1C6DE, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << BrightnessName(c.brightness) << (c.embedded ? " embedded" : ""));
    PageSurfaceTheme t = PageSurfaceLook(c.brightness, c.embedded);
    EXPECT_EQ(t.shows_background, c.background);
    EXPECT_DOUBLE_EQ(t.tile_padding_horizontal, c.tile_padding);
    EXPECT_DOUBLE_EQ(t.tile_padding_vertical, 6);
    EXPECT_EQ(t.chip.background, c.chip_fill);
    EXPECT_EQ(t.chip.outline, c.chip_line);
    // A standalone chip must have width 0 as well as a transparent line colour.
    EXPECT_DOUBLE_EQ(t.chip.outline_width, c.embedded ? 1 : 0);
    EXPECT_EQ(t.chip.foreground, c.chip_label);
    EXPECT_DOUBLE_EQ(t.chip.radius, 12);
  }
  // The remaining values do not depend on embedding, so one standalone dark look is enough; the
  // light theme is asked only for its different tint opacity.
  PageSurfaceTheme dark = PageSurfaceLook(kDarkTheme, false);
  EXPECT_EQ(dark.tint, 0xFF1B2030u);
  EXPECT_DOUBLE_EQ(dark.tint_opacity, 0.7);
  EXPECT_DOUBLE_EQ(PageSurfaceLook(kLightTheme, false).tint_opacity, 0.4);
  // Same colour as the tint: both come from the scheme's low surface container.
  EXPECT_EQ(dark.app_bar_background, 0xFF1B2030u);
  EXPECT_DOUBLE_EQ(dark.toolbar_height, 64);
  EXPECT_EQ(dark.card.background, 0xFF252E44u);
  EXPECT_EQ(dark.card.outline, 0xFF52617Fu);
  EXPECT_DOUBLE_EQ(dark.card.radius, 16);
  EXPECT_DOUBLE_EQ(dark.tile_leading_min_width, 24);
  EXPECT_DOUBLE_EQ(dark.tile_gap, 12);
}

}  // namespace
}  // namespace vantora::ui::theme
