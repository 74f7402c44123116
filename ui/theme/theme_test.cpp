/*
 * Pins the exact palette colours, surface looks, curves and type sizes of the theme, then checks
 * how its animated parts move. Most tests call pure functions and compare literals, so a
 * deliberate design change has to be made here too. The tests of the button surface's press and of
 * the transition background advance a manual clock instead of waiting, so their steps depend on
 * the milliseconds already spent. The platform tests cover how a system or portal value becomes a
 * brightness and which source wins.
 */
#include <gtest/gtest.h>

#include <QDBusVariant>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "ui/testing/manual_animation_clock.h"
#include "ui/theme/atmosphere_background.h"
#include "ui/theme/atmosphere_button_surface.h"
#include "ui/theme/atmosphere_curves.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/reredav_theme.h"
#include "ui/theme/type_scale.h"

namespace vantora::ui::theme {
namespace {

constexpr Argb kTransparent = 0;

TEST(ReredavThemeTest, BrightnessPicksItsPalette) {
  const ThemePalette& dark = ReredavTheme(Brightness::kDark);
  EXPECT_EQ(dark.scaffold_background, 0xFF1B2030u);
  EXPECT_EQ(dark.scheme.primary, 0xFFBBC3E8u);
  // The alpha byte is the rounded share of 255: 0.14 * 255 = 35.7 gives 36, or 0x24, and 0.12 *
  // 255 = 30.6 gives 31, or 0x1F for the light outline.
  EXPECT_EQ(dark.dialog_outline, 0x24FFFFFFu);  // white at 14 %
  const ThemePalette& light = ReredavTheme(Brightness::kLight);
  EXPECT_EQ(light.scaffold_background, 0xFFE6E9F4u);
  EXPECT_EQ(light.scheme.primary, 0xFF1A2C49u);
  EXPECT_EQ(light.dialog_outline, 0x1F172234u);  // 0xFF172234 at 12 %
}

TEST(GlassThemeTest, ButtonsFollowTheirStates) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    GlassPalette glass = AtmosphereGlassTheme(b);
    // One flag at a time, plus rest: a quiet button stays without a background in all four.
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

    // Focus shows in the outline, not in the background, so it can be told from hover and press.
    GlassButtonLook focused = GlassButton(glass, false, {.focused = true});
    EXPECT_EQ(focused.outline, glass.focus_line);
    EXPECT_DOUBLE_EQ(focused.outline_width, 1.5);
  }
}

TEST(AtmosphereStyleTest, JsonCarriesVersionTwoAndTheSixNumbers) {
  auto json = AtmosphereStyle().ToJson();
  // Comparing the dumped text fixes key order and number format as well as values: sorted keys
  // would fail, and so would 1 in place of 1.0.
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
  // A linear fade would give exactly 0.5 here and fail.
  EXPECT_GT(PageTransitionAt(0.5, false).opacity, 0.5);  // eased out
}

TEST(ButtonSurfaceTest, LooksFollowStates) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    const ColorScheme& scheme = ReredavTheme(b).scheme;
    SurfaceLook rest = ComputeSurfaceLook(b, {.filled = true}, {});
    EXPECT_DOUBLE_EQ(rest.radius, 8);
    // The shift leaves the alpha byte, so the check is whether a shadow is visible, whatever its
    // colour.
    EXPECT_NE(rest.shadow >> 24, 0u);
    EXPECT_DOUBLE_EQ(rest.press_offset, 0);

    SurfaceLook pressed = ComputeSurfaceLook(b, {.filled = true}, {.pressed = true});
    EXPECT_DOUBLE_EQ(pressed.press_offset, 1.5);
    EXPECT_EQ(pressed.shadow >> 24, 0u);

    // Reduced motion drops the sinking even though the pressed state is still set.
    SurfaceLook calm =
        ComputeSurfaceLook(b, {.filled = true, .reduced_motion = true}, {.pressed = true});
    EXPECT_DOUBLE_EQ(calm.press_offset, 0);

    // Both flags are set on purpose: disabled must win, leaving no trace of the press.
    SurfaceLook disabled =
        ComputeSurfaceLook(b, {.filled = true}, {.disabled = true, .pressed = true});
    EXPECT_EQ(disabled.fill, scheme.surface_container_highest);
    EXPECT_EQ(disabled.shadow >> 24, 0u);
    EXPECT_DOUBLE_EQ(disabled.press_offset, 0);

    // Focus takes over the disconnect outline, which is 1.5 wide in another colour when unfocused,
    // as checked next.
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
    // Keeps the check above meaningful: if hovering left the fill alone, highlighted would match
    // it without doing anything.
    EXPECT_NE(ComputeSurfaceLook(b, {}, {}).fill,
              ComputeSurfaceLook(b, {}, {.hovered = true}).fill);
  }
  // The first argument selects the short press time over the 150 ms used otherwise; the second,
  // reduced motion, makes either 0.
  EXPECT_EQ(SurfaceAnimationMs(true, false), 65);
  EXPECT_EQ(SurfaceAnimationMs(false, false), 150);
  EXPECT_EQ(SurfaceAnimationMs(true, true), 0);
}

TEST(ButtonSurfaceTest, PressSinksWithinItsAnimationAndReducedMotionJumps) {
  // Declared before the surfaces, so it exists before their animations start and is destroyed
  // after them.
  testing::ManualAnimationClock clock;
  AtmosphereButtonSurface surface;
  surface.setFilled(true);
  surface.setPressed(true);
  // The press animation is 65 ms long: on its way at 64 ms, down at 65.
  clock.Advance(64);
  // Bounds rather than a value, so the easing curve may change as long as the press is neither
  // unstarted nor finished at 64 ms.
  EXPECT_GT(surface.pressOffset(), 0);
  EXPECT_LT(surface.pressOffset(), 1.5);
  clock.Advance(1);
  EXPECT_EQ(surface.pressOffset(), 1.5);

  AtmosphereButtonSurface calm;
  calm.setReducedMotion(true);
  calm.setPressed(true);
  // The clock is not advanced after the setters, so the shown look must already be the final one.
  EXPECT_DOUBLE_EQ(calm.shownLook().press_offset, 0);
  calm.setHovered(true);
  // The expected look is computed for the light theme and an unfilled surface because neither was
  // set on `calm`.
  EXPECT_EQ(calm.shownLook().fill, ComputeSurfaceLook(Brightness::kLight, {.reduced_motion = true},
                                                      {.hovered = true, .pressed = true})
                                       .fill);
}

TEST(PlatformAppearanceTest, ColorSchemeValues) {
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(1u)), Brightness::kDark);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(2u)), Brightness::kLight);
  // No preference gives an empty result instead of a default, which leaves the choice to another
  // source.
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant(0u)), std::nullopt);
  // A number wrapped in a D-Bus variant has to be unwrapped before it is read.
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant::fromValue(QDBusVariant(QVariant(1u)))),
            Brightness::kDark);
  EXPECT_EQ(PlatformAppearance::FromColorScheme(QVariant("dark")), std::nullopt);
}

TEST(ButtonSurfaceTest, DisabledContentStaysReadable) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (SurfaceOptions options :
         {SurfaceOptions{.filled = true}, SurfaceOptions{}, SurfaceOptions{.disconnect = true}}) {
      SurfaceLook look = ComputeSurfaceLook(b, options, {.disabled = true});
      EXPECT_GE(ContrastRatio(look.content, look.fill), 3.0)
          << (b == Brightness::kDark ? "dark" : "light") << " filled=" << options.filled;
    }
  }
}

// The connect control (a filled surface, the disconnect look while the tunnel is up and healthy)
// keeps its label readable in every state and theme; a translucent fill is seen over the ground.
TEST(ButtonSurfaceTest, TheConnectControlsLabelStaysReadableInEveryLookAndTheme) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (bool healthy : {false, true}) {
      for (bool enabled : {false, true}) {
        // Eight combinations share one expectation, so the trace names the one that failed.
        SCOPED_TRACE(std::string(b == Brightness::kDark ? "dark" : "light") +
                     (healthy ? " healthy" : "") + (enabled ? " enabled" : " disabled"));
        SurfaceLook look = ComputeSurfaceLook(b, {.filled = true, .disconnect = healthy},
                                              {.disabled = !enabled});
        const Argb seen = Composite(look.fill, ReredavTheme(b).scaffold_background);
        EXPECT_GE(ContrastRatio(look.content, seen), 3.0);
      }
    }
  }
}

TEST(ContrastTest, KnownRatios) {
  // The ends of the scale: white on black is (1 + 0.05) / (0 + 0.05) = 21, and a colour on itself
  // is 1.
  EXPECT_NEAR(ContrastRatio(0xFF000000, 0xFFFFFFFF), 21, 1e-9);
  EXPECT_NEAR(ContrastRatio(0xFFFFFFFF, 0xFFFFFFFF), 1, 1e-9);
  // White on the light disabled fill: the unreadable label this replaced.
  EXPECT_LT(ContrastRatio(0xFFFFFFFF, 0xFFD9DEEA), 1.5);
}

TEST(TypeScaleTest, RolesAreUniqueAndSized) {
  std::set<std::string_view> roles;
  for (const NamedTextStyle& s : TextStyles()) {
    // `insert` reports false for a duplicate. A second entry with the same role could never be
    // found, as FindTextStyle returns the first match.
    EXPECT_TRUE(roles.insert(s.role).second) << s.role;
    EXPECT_GT(s.style.size, 0) << s.role;
    EXPECT_GE(s.style.weight, 100) << s.role;
    EXPECT_LE(s.style.weight, 900) << s.role;
  }
  EXPECT_EQ(FindTextStyle("bottomBarLabel")->size, 11.5);
  EXPECT_EQ(FindTextStyle("topDestination")->size, 15);
  EXPECT_FALSE(FindTextStyle("noSuchRole"));
}

TEST(BackgroundCurvesTest, CurvesAndLayers) {
  EXPECT_DOUBLE_EQ(EaseInOutCubic(0.5), 0.5);
  // The first half of the curve is 4t³, here 0.0625.
  EXPECT_DOUBLE_EQ(EaseInOutCubic(0.25), 4 * 0.25 * 0.25 * 0.25);
  // Input past the end of the run is clamped to 1.
  EXPECT_DOUBLE_EQ(EaseInOutCubic(2), 1);
  EXPECT_DOUBLE_EQ(SmoothStep(0.5), 0.5);
  EXPECT_DOUBLE_EQ(FlashIntensity(0.5), 0.9);
  EXPECT_NEAR(FlashIntensity(1), 0, 1e-12);
  // The resting ends paint no flash, and at 0 the lit layer is skipped as well.
  EXPECT_FALSE(LayersAt(0).draws_on());
  EXPECT_FALSE(LayersAt(0).draws_flash());
  EXPECT_FALSE(LayersAt(1).draws_flash());
  EXPECT_TRUE(LayersAt(0.5).draws_flash());
}

TEST(BackgroundCurvesTest, FlashAtTheMiddleOfTheRun) {
  double f = LayersAt(0.5).flash;  // e = 0.5
  Flash dark = ComputeFlash(1200, 600, 0, 0, f, /*dark=*/true, /*desktop=*/true);
  // An assertion that stops the test, because front() and back() on an empty list would be
  // undefined.
  ASSERT_EQ(dark.stops.size(), 11u);
  // FlashIntensity(0.5) is 0.9; 0.162 is 0.18 of that, and the light theme's 0.144 is 0.16 of it.
  EXPECT_NEAR(dark.stops.front().opacity, 0.162, 1e-12);
  EXPECT_DOUBLE_EQ(dark.stops.back().opacity, 0);
  EXPECT_TRUE(dark.additive);
  EXPECT_DOUBLE_EQ(dark.radius, 220);  // m = 600
  // Cover scale 1200 / 1920 = 0.625 (height 750 > 600), centred: the focal point of the artwork.
  EXPECT_NEAR(dark.centre_x, 1200 * 0.6912, 1e-9);
  // The scaled artwork is 150 taller than the view, so 75 is cut off at the top: -75 + 380.25 =
  // 305.25.
  EXPECT_NEAR(dark.centre_y, (600 - 750) / 2.0 + 750 * 0.507, 1e-9);

  Flash light = ComputeFlash(1200, 600, 0, 0, f, false, true);
  ASSERT_EQ(light.stops.size(), 2u);
  EXPECT_NEAR(light.stops.front().opacity, 0.144, 1e-12);
  EXPECT_FALSE(light.additive);
  EXPECT_DOUBLE_EQ(light.radius, 260);
  // A flash this faint yields no stops at all, so there is nothing to draw.
  EXPECT_TRUE(ComputeFlash(1200, 600, 0, 0, 0.002, true, true).stops.empty());
}

TEST(BackgroundCurvesTest, GroundsAndLightMatrix) {
  // The same two values as `scaffold_background` in the first test.
  EXPECT_EQ(BackgroundGround(true), 0xFF1B2030u);
  EXPECT_EQ(BackgroundGround(false), 0xFFE6E9F4u);
  EXPECT_EQ(LightMatrix(0xFF000000), 0xFF000000u);  // the offset clamps at 0
  // Each grey channel goes from 100 (0x64) to 97 (0x61).
  EXPECT_EQ(LightMatrix(0x80646464), 0x80616161u);  // grey stays grey; alpha kept
}

// The background on a clock the test moves.
class TransitionBackgroundTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the clock outlives the background
  // that runs on it.
  testing::ManualAnimationClock clock_;
  AtmosphereTransitionBackground background_;
};

TEST_F(TransitionBackgroundTest, FirstPlacedConnectedIsOnAtOnce) {
  background_.setConnected(true);
  background_.Place();
  EXPECT_EQ(background_.value(), 1);
  EXPECT_FALSE(background_.running());
}

// Qt's animation bookkeeping may start a run a few milliseconds off the clock the test moves;
// checks of a running value allow for it (0.05 of the run is 80 ms of the turn-on).
constexpr double kSlack = 0.05;

TEST_F(TransitionBackgroundTest, FirstPlacedConnectingPlaysTheFullTurnOn) {
  background_.setConnecting(true);
  background_.Place();
  EXPECT_TRUE(background_.running());
  clock_.Advance(800);
  EXPECT_NEAR(background_.value(), 0.5, kSlack);
  EXPECT_GT(background_.flashIntensity(), 0.85);
  // Connected while the turn-on runs: it goes on from where it is instead of restarting.
  background_.setConnected(true);
  // Cleared after connected is set, so there is no moment with both flags false, which would start
  // the turn-off.
  background_.setConnecting(false);
  EXPECT_NEAR(background_.value(), 0.5, kSlack);
  // 800 + 700 = 1500 ms, still short of the 1600 ms run; the next 200 ms carry it past the end.
  clock_.Advance(700);
  EXPECT_TRUE(background_.running());
  EXPECT_LT(background_.value(), 1);
  clock_.Advance(200);
  EXPECT_FALSE(background_.running());
  EXPECT_EQ(background_.value(), 1);
  // A reconnect keeps the scene lit.
  background_.setConnected(false);
  // The clock stands still between the two setters, so the moment with neither flag set costs no
  // brightness.
  background_.setConnecting(true);
  EXPECT_FALSE(background_.running());
  EXPECT_EQ(background_.value(), 1);
}

TEST_F(TransitionBackgroundTest, LeavingTheConnectionTurnsOffIn800Ms) {
  background_.setConnected(true);
  background_.Place();
  background_.setConnected(false);
  clock_.Advance(400);
  EXPECT_NEAR(background_.value(), 0.5, kSlack);
  EXPECT_GT(background_.flashIntensity(), 0.85);  // the flash shows again in the middle
  // 700 of 800 ms are gone here, and 900 after the next step.
  clock_.Advance(300);
  EXPECT_GT(background_.value(), 0);
  clock_.Advance(200);
  EXPECT_FALSE(background_.running());
  EXPECT_EQ(background_.value(), 0);
}

TEST_F(TransitionBackgroundTest, ConnectionFoundUpBelowOneResumesTheTurnOn) {
  background_.Place();
  background_.setConnecting(true);
  clock_.Advance(400);
  background_.setConnecting(false);  // off: runs back
  // Up 400 of 1600 ms reaches about 0.25; back 100 of 800 ms leaves about 0.125.
  clock_.Advance(100);
  double low = background_.value();
  ASSERT_GT(low, 0);
  background_.setConnected(true);  // active again: forwards from where it is
  EXPECT_TRUE(background_.running());
  // From 0.125 the rest takes 1400 ms, plus 100 ms of allowance. A run restarted from 0 would need
  // 1600 ms and fail the check.
  clock_.Advance(int((1 - low) * 1600) + 100);
  EXPECT_EQ(background_.value(), 1);
}

TEST_F(TransitionBackgroundTest, ReducedMotionNeverPaintsAFlash) {
  background_.setReducedMotion(true);
  background_.Place();
  double worst = 0;
  // Samples the flash at each reported frame, so one that shows briefly between the checks below
  // is caught too.
  QObject::connect(&background_, &AtmosphereTransitionBackground::frameChanged,
                   [&] { worst = std::max(worst, background_.flashIntensity()); });
  for (auto [connected, connecting] :
       {std::pair{false, true}, {true, false}, {false, false}, {true, true}}) {
    background_.setConnected(connected);
    background_.setConnecting(connecting);
    EXPECT_FALSE(background_.running());
    // With reduced motion, connecting alone stays unlit; the value jumps to 1 once connected.
    EXPECT_EQ(background_.value(), connected ? 1 : 0);
    // A full turn-on's length, giving a wrongly started run time to paint.
    clock_.Advance(1600);
  }
  EXPECT_EQ(worst, 0);
}

TEST(PlatformAppearanceTest, SystemValueOutranksThePortalAndPaletteFallsLast) {
  std::optional<uint32_t> value = 0;
  // The reader captures `value` by reference, so changing it and calling Refresh plays a changed
  // system setting.
  PlatformAppearance appearance(nullptr, [&] { return value; });
  appearance.Refresh();
  EXPECT_EQ(appearance.brightness(), Brightness::kDark);
  appearance.SetPortalBrightness(Brightness::kLight);
  EXPECT_EQ(appearance.brightness(), Brightness::kDark) << "the system value counts first";
  value = 1;
  appearance.Refresh();
  EXPECT_EQ(appearance.brightness(), Brightness::kLight);
  // An empty value stands for an unreadable setting.
  value.reset();
  appearance.SetPortalBrightness(Brightness::kDark);
  appearance.Refresh();
  EXPECT_EQ(appearance.brightness(), Brightness::kDark) << "unreadable: the portal decides";
  EXPECT_EQ(PlatformAppearance::FromAppsUseLightTheme(0), Brightness::kDark);
  EXPECT_EQ(PlatformAppearance::FromAppsUseLightTheme(1), Brightness::kLight);
}

}  // namespace
}  // namespace vantora::ui::theme
