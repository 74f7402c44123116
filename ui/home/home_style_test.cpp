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

TEST(HomeStyleTest, ContrastRatioOfKnownPairs) {
  EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(ContrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
}

}  // namespace
}  // namespace vantora::ui::home
