/*
 * Checks the background zooms against hand-computed values, at the limits and for an unbounded
 * height.
 */
#include "ui/home/home_frame_metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantora::ui::home {
namespace {

TEST(HomeFrameMetricsTest, BackgroundZoom) {
  // A = 1200, target = min(1116, 948) = 948, zoom = 948 / (229.44 + 600).
  EXPECT_NEAR(DesktopBackgroundZoom(1200, 750), 948.0 / 829.44, 1e-9);
  EXPECT_NEAR(DesktopBackgroundZoom(1200, 750), 1.143, 0.001);
  // A = max(400, 3200) = 3200 and target = 372, so 372 / 811.84 ≈ 0.458 is raised to 1.
  EXPECT_DOUBLE_EQ(DesktopBackgroundZoom(400, 2000), 1.0);
  // Returned early, before infinity could be divided by infinity.
  EXPECT_DOUBLE_EQ(PhoneBackgroundZoom(400, std::numeric_limits<double>::infinity()), 1.0);
  // A = max(800, 360 × 1830 / 824) ≈ 799.5 → 800: zoom = 0.36 × 800 / (0.2144 × 800) ≈ 1.679.
  EXPECT_NEAR(PhoneBackgroundZoom(360, 800), 0.36 / 0.2144, 1e-9);
}

}  // namespace
}  // namespace vantora::ui::home
