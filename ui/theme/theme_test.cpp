#include <gtest/gtest.h>

#include <QDBusVariant>
#include <nlohmann/json.hpp>

#include "ui/testing/manual_animation_clock.h"
#include "ui/theme/atmosphere_button_surface.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::theme {
namespace {

constexpr Argb kTransparent = 0;

TEST(ReredavThemeTest, BrightnessPicksItsPalette) {
  const ThemePalette& dark = ReredavTheme(Brightness::kDark);
  EXPECT_EQ(dark.scaffold_background, 0xFF1B2030u);
  EXPECT_EQ(dark.scheme.primary, 0xFFBBC3E8u);
  EXPECT_EQ(dark.dialog_outline, 0x24FFFFFFu);  // white at 14 %
  const ThemePalette& light = ReredavTheme(Brightness::kLight);
  EXPECT_EQ(light.scaffold_background, 0xFFE6E9F4u);
  EXPECT_EQ(light.scheme.primary, 0xFF1A2C49u);
  EXPECT_EQ(light.dialog_outline, 0x1F172234u);  // 0xFF172234 at 12 %
}

TEST(GlassThemeTest, ButtonsFollowTheirStates) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    GlassPalette glass = AtmosphereGlassTheme(b);
    for (InteractionStates s :
         {InteractionStates{}, InteractionStates{.hovered = true},
          InteractionStates{.pressed = true}, InteractionStates{.focused = true}}) {
      EXPECT_EQ(GlassButton(glass, /*quiet=*/true, s).background, kTransparent);
    }
    EXPECT_EQ(GlassButton(glass, false, {}).background, glass.fill);
    EXPECT_EQ(GlassButton(glass, false, {.hovered = true}).background, glass.fill_active);
    EXPECT_EQ(GlassButton(glass, false, {.pressed = true}).background, glass.fill_active);

    GlassButtonLook disabled = GlassButton(glass, false, {.disabled = true});
    EXPECT_EQ(disabled.background, kTransparent);
    EXPECT_EQ(disabled.foreground, WithOpacity(glass.text, 45));
    EXPECT_EQ(disabled.outline, WithOpacity(glass.ink, 12));

    GlassButtonLook focused = GlassButton(glass, false, {.focused = true});
    EXPECT_EQ(focused.outline, glass.focus_line);
    EXPECT_DOUBLE_EQ(focused.outline_width, 1.5);
  }
}

TEST(AtmosphereStyleTest, JsonCarriesVersionTwoAndTheSixNumbers) {
  auto json = AtmosphereStyle().ToJson();
  EXPECT_EQ(json.dump(),
            R"({"version":2,"mobileTitleSize":46.32,"mobileHeroY":0.3696,"mobileInset":23.2,)"
            R"("buttonHeight":70.08,"buttonWidthFactor":1.0,"backgroundOpacity":1.0})");
  EXPECT_TRUE(json["version"].is_number_integer());
}

TEST(PageTransitionTest, ReducedMotionShowsAtOnce) {
  EXPECT_DOUBLE_EQ(PageTransitionAt(0, true).opacity, 1);
  EXPECT_DOUBLE_EQ(PageTransitionAt(0, true).offset_fraction, 0);
  EXPECT_DOUBLE_EQ(PageTransitionAt(0, false).offset_fraction, 0.018);
  EXPECT_DOUBLE_EQ(PageTransitionAt(1, false).opacity, 1);
  EXPECT_GT(PageTransitionAt(0.5, false).opacity, 0.5);  // eased out
}

TEST(ButtonSurfaceTest, LooksFollowStates) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    const ColorScheme& scheme = ReredavTheme(b).scheme;
    SurfaceLook rest = ComputeSurfaceLook(b, {.filled = true}, {});
    EXPECT_DOUBLE_EQ(rest.radius, 8);
    EXPECT_NE(rest.shadow >> 24, 0u);
    EXPECT_DOUBLE_EQ(rest.press_offset, 0);

    SurfaceLook pressed = ComputeSurfaceLook(b, {.filled = true}, {.pressed = true});
    EXPECT_DOUBLE_EQ(pressed.press_offset, 1.5);
    EXPECT_EQ(pressed.shadow >> 24, 0u);

    SurfaceLook calm =
        ComputeSurfaceLook(b, {.filled = true, .reduced_motion = true}, {.pressed = true});
    EXPECT_DOUBLE_EQ(calm.press_offset, 0);

    SurfaceLook disabled =
        ComputeSurfaceLook(b, {.filled = true}, {.disabled = true, .pressed = true});
    EXPECT_EQ(disabled.fill, scheme.surface_container_highest);
    EXPECT_EQ(disabled.shadow >> 24, 0u);
    EXPECT_DOUBLE_EQ(disabled.press_offset, 0);

    SurfaceLook focused = ComputeSurfaceLook(b, {.disconnect = true}, {.focused = true});
    EXPECT_EQ(focused.outline, scheme.primary);
    EXPECT_DOUBLE_EQ(focused.outline_width, 2);
    SurfaceLook disconnect = ComputeSurfaceLook(b, {.disconnect = true}, {});
    EXPECT_EQ(disconnect.outline, WithOpacity(scheme.on_surface, 72));
    EXPECT_DOUBLE_EQ(disconnect.outline_width, 1.5);
    EXPECT_EQ(disconnect.fill, AtmosphereDisconnectFill(scheme));

    // Highlighted draws as hovered.
    EXPECT_EQ(ComputeSurfaceLook(b, {.highlighted = true}, {}).fill,
              ComputeSurfaceLook(b, {}, {.hovered = true}).fill);
    EXPECT_NE(ComputeSurfaceLook(b, {}, {}).fill,
              ComputeSurfaceLook(b, {}, {.hovered = true}).fill);
  }
  EXPECT_EQ(SurfaceAnimationMs(true, false), 65);
  EXPECT_EQ(SurfaceAnimationMs(false, false), 150);
  EXPECT_EQ(SurfaceAnimationMs(true, true), 0);
}

TEST(ButtonSurfaceTest, PressSinksWithinItsAnimationAndReducedMotionJumps) {
  testing::ManualAnimationClock clock;
  AtmosphereButtonSurface surface;
  surface.setFilled(true);
  surface.setPressed(true);
  // The press animation is 65 ms long: on its way at 64 ms, down at 65.
  clock.Advance(64);
  EXPECT_GT(surface.pressOffset(), 0);
  EXPECT_LT(surface.pressOffset(), 1.5);
  clock.Advance(1);
  EXPECT_EQ(surface.pressOffset(), 1.5);

  AtmosphereButtonSurface calm;
  calm.setReducedMotion(true);
  calm.setPressed(true);
  EXPECT_DOUBLE_EQ(calm.shownLook().press_offset, 0);
  calm.setHovered(true);
  EXPECT_EQ(calm.shownLook().fill, ComputeSurfaceLook(Brightness::kLight, {.reduced_motion = true},
                                                      {.hovered = true, .pressed = true})
                                       .fill);
}

TEST(PlatformAppearanceTest, ColorSchemeValues) {
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(1u)), Brightness::kDark);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(2u)), Brightness::kLight);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(0u)), std::nullopt);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant::fromValue(QDBusVariant(QVariant(1u)))),
            Brightness::kDark);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant("dark")), std::nullopt);
}

}  // namespace
}  // namespace vantora::ui::theme
