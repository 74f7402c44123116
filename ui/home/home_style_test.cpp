/*
 * Checks the tone colours in both themes, the mix of colours halfway through a theme change, and
 * the contrast ratio at its two extremes. Each test works on plain HomeStyle objects.
 */
#include "ui/home/home_style.h"

#include <gtest/gtest.h>

namespace vantora::ui::home {
namespace {

TEST(HomeStyleTest, ToneColoursPerTheme) {
  HomeStyle style;
  EXPECT_EQ(style.tone(QStringLiteral("red")).rgba(), 0xFFC62828u);
  EXPECT_EQ(style.tone(QStringLiteral("amber")).rgba(), 0xFFE65100u);
  EXPECT_EQ(style.tone(QStringLiteral("green")).rgba(), 0xFF2E7D32u);
  EXPECT_EQ(style.tone(QStringLiteral("healthy")).rgba(), 0xFF94D9BDu);
  style.setDark(true);
  EXPECT_EQ(style.tone(QStringLiteral("red")).rgba(), 0xFFEF5350u);
  EXPECT_EQ(style.tone(QStringLiteral("amber")).rgba(), 0xFFFFB74Du);
  EXPECT_EQ(style.tone(QStringLiteral("green")).rgba(), 0xFF4CAF50u);
}

// While the theme changes, the home's colours follow its darkness from one theme's to the
// other's; without one they are those of `dark`.
TEST(HomeStyleTest, ColoursFollowTheThemesDarknessThroughAChange) {
  HomeStyle light;
  HomeStyle dark;
  dark.setDark(true);
  HomeStyle changing;
  // Dark is set first, so the step to 0.5 shows that a given darkness overrides `dark`.
  changing.setDark(true);
  EXPECT_EQ(changing.titleText(), dark.titleText());
  changing.setDarkness(0.5);
  const QColor title = changing.titleText();
  const QColor surface = changing.surface();
  // The tolerance leaves room for rounding to 8-bit channels, where one step is about 0.004. Red
  // runs from 0x17 (23) to 0xE8 (232), so the middle is near 127.5, or 0.5.
  EXPECT_NEAR(title.redF(), (light.titleText().redF() + dark.titleText().redF()) / 2, 0.01);
  EXPECT_NEAR(surface.blueF(), (light.surface().blueF() + dark.surface().blueF()) / 2, 0.01);
  EXPECT_NE(title, light.titleText());
  EXPECT_NE(title, dark.titleText());
  changing.setDarkness(1);
  EXPECT_EQ(changing.primary(), dark.primary());
}

TEST(HomeStyleTest, ContrastRatioOfKnownPairs) {
  EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  // Equal colours give 1.05 / 1.05, the lowest ratio.
  EXPECT_NEAR(ContrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
}

}  // namespace
}  // namespace vantora::ui::home
