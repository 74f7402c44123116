/*
 * Checks the shell's layout arithmetic with plain numbers and opens no window. Limits are probed
 * on both sides, such as 719 and 720 or 799 and 800, so moving one or turning `<` into `<=` fails
 * a test. Infinite, NaN, zero and empty inputs are covered too. FitLongestWord is the one function
 * here that measures real text, so its expected sizes are computed from the measured widths.
 */
#include "ui/shell/shell_layout.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/shell/shell_metrics.h"

namespace vantora::ui::shell {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ShellLayoutTest, SmallWindowsGetAScrollingCanvas) {
  struct Case {
    double w, h;
    ShellCanvas want;
  };
  // Below 320 wide or 240 high the canvas becomes fixed, and its sides are then raised to at least
  // 320 and 480. So a height of 240 is enough at width 320, but becomes 480 at width 319. An
  // infinite width counts as the minimum, 320.
  const Case cases[] = {
      {300, 600, {320, 600, true}},   // scrolls 20 px horizontally
      {500, 200, {500, 480, true}},   // scrolls vertically
      {320, 240, {320, 240, false}},  // exactly large enough: laid out directly
      {319, 240, {320, 480, true}},  {1120, 700, {1120, 700, false}}, {kInf, 100, {320, 480, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    ShellCanvas got = CanvasFor(c.w, c.h);
    EXPECT_EQ(got.fixed, c.want.fixed);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
  EXPECT_FALSE(CanvasFor(kInf, kInf).fixed);
  EXPECT_FALSE(CanvasFor(kNaN, 600).fixed);
}

TEST(ShellLayoutTest, HeaderOrBottomBar) {
  EXPECT_FALSE(HeaderIsWide(false, 799));
  EXPECT_TRUE(HeaderIsWide(false, 800));
  EXPECT_TRUE(HeaderIsWide(true, 320));
  EXPECT_TRUE(HeaderIsWide(false, kInf));
  // Labels need a width of 300 and a text scale that keeps 14 px within 17 px: 1.25 would give
  // 17.5.
  EXPECT_TRUE(BottomBarLabelsShown(1.0, 300));
  EXPECT_FALSE(BottomBarLabelsShown(1.0, 299));
  EXPECT_TRUE(BottomBarLabelsShown(17.0 / 14, 400));  // 14 px becomes exactly 17 px
  EXPECT_FALSE(BottomBarLabelsShown(1.25, 400));
}

TEST(ShellLayoutTest, DesktopZoomGrowsUpToOneAndThreeQuarters) {
  struct Case {
    double w, h, scale;
  };
  // The expected scale is the smaller of width / 1120 and height / 700, held between 1 and 1.75:
  // 1680 × 1400 gives min(1.5, 2) = 1.5, and 800 × 600 gives 0.71, raised to 1.
  for (Case c : {Case{1120, 700, 1.0}, Case{1680, 1400, 1.5}, Case{2400, 1500, 1.75},
                 Case{800, 600, 1.0}, Case{4000, 4000, 1.75}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_DOUBLE_EQ(ScaleFor(c.w, c.h), c.scale);
  }
}

TEST(ShellLayoutTest, BackgroundZoom) {
  // A = 1200, target = min(1116, 948) = 948, zoom = 948 / (229.44 + 600).
  EXPECT_NEAR(DesktopBackgroundZoom(1200, 750), 948.0 / 829.44, 1e-9);
  EXPECT_NEAR(DesktopBackgroundZoom(1200, 750), 1.143, 0.001);
  EXPECT_DOUBLE_EQ(DesktopBackgroundZoom(400, 2000), 1.0);
  EXPECT_DOUBLE_EQ(PhoneBackgroundZoom(400, std::numeric_limits<double>::infinity()), 1.0);
  // A = max(800, 360 × 1830 / 824) ≈ 799.5 → 800: zoom = 0.36 × 800 / (0.2144 × 800) ≈ 1.679.
  EXPECT_NEAR(PhoneBackgroundZoom(360, 800), 0.36 / 0.2144, 1e-9);
}

TEST(ShellLayoutTest, SectionAndPanelTurnWideAt720) {
  SectionMetrics narrow = ApplicationSectionMetrics(719);
  EXPECT_FALSE(narrow.wide);
  EXPECT_EQ(narrow.padding_left, 22);
  EXPECT_EQ(narrow.padding_top, 16);
  EXPECT_EQ(narrow.title_size, 28);
  SectionMetrics wide = ApplicationSectionMetrics(720);
  EXPECT_TRUE(wide.wide);
  EXPECT_EQ(wide.padding_right, 48);
  EXPECT_EQ(wide.padding_top, 36);
  EXPECT_EQ(wide.padding_bottom, 24);
  EXPECT_EQ(wide.title_size, 34);

  PanelMetrics panel = ConnectionPanelMetrics(719, 600);
  EXPECT_FALSE(panel.wide);
  EXPECT_EQ(panel.padding_horizontal, 22);
  EXPECT_EQ(panel.padding_bottom, 28);
  EXPECT_EQ(panel.prompt_title_size, 44);
  EXPECT_EQ(panel.min_box_height, 600 - 24 - 28);
  PanelMetrics wide_panel = ConnectionPanelMetrics(720, 60);
  EXPECT_TRUE(wide_panel.wide);
  EXPECT_EQ(wide_panel.padding_horizontal, 48);
  EXPECT_EQ(wide_panel.prompt_title_size, 60);
  EXPECT_EQ(wide_panel.min_box_height, 0);  // never negative
}

TEST(ShellLayoutTest, FitFontSizeShrinksOnlyTooWideWords) {
  // 60 × 400 / 500 is 48, and the factor 0.98 makes it 47.04, rounded down. A word exactly 400
  // wide keeps 60, so the factor applies only once a word is too wide. An infinite, NaN or zero
  // limit leaves the size alone.
  EXPECT_EQ(FitFontSize(60, 500, 400), 47);  // floor(60 × 400 / 500 × 0.98)
  EXPECT_EQ(FitFontSize(60, 400, 400), 60);
  EXPECT_EQ(FitFontSize(60, 500, kInf), 60);
  EXPECT_EQ(FitFontSize(60, 500, kNaN), 60);
  EXPECT_EQ(FitFontSize(60, 500, 0), 60);
}

TEST(ShellLayoutTest, FitLongestWordMeasuresTheWidestWord) {
  QFont font;
  font.setPixelSize(60);
  QFontMetricsF metrics(font);
  const QString text = "  Защищённое   подключение ";
  double widest =
      std::max(metrics.horizontalAdvance("Защищённое"), metrics.horizontalAdvance("подключение"));
  // Glyph widths depend on the installed font, so the room is a share of the measured width: 60 ×
  // 0.8 × 0.98 = 47.04 gives 47 px whatever the font.
  double room = widest * 0.8;
  EXPECT_EQ(FitLongestWord(text, font, room).pixelSize(),
            int(std::floor(60 * room / widest * 0.98)));
  EXPECT_EQ(FitLongestWord(text, font, widest).pixelSize(), 60);
  // Tabs and line breaks separate words as spaces do.
  EXPECT_EQ(FitLongestWord("Защищённое\t\nподключение", font, room).pixelSize(),
            int(std::floor(60 * room / widest * 0.98)));
  // Without words the widest width is 0, so even a small room leaves the font unchanged.
  EXPECT_EQ(FitLongestWord("   ", font, 10).pixelSize(), 60);
  EXPECT_EQ(FitLongestWord("", font, 10).pixelSize(), 60);
}

TEST(ShellLayoutTest, ChoiceSelectorTurnsIntoAListWhenShort) {
  const std::vector<double> labels = {40, 60, 80};
  EXPECT_EQ(ChoiceSelectorNeededWidth(labels), 432);  // 3 × (80 + 64)
  EXPECT_TRUE(ChoiceSelectorSegmented(labels, 432));
  EXPECT_FALSE(ChoiceSelectorSegmented(labels, 431));
}

// A view 100 long over content that may start anywhere in [0, 400], with 8 of room around.
TEST(ShellLayoutTest, ScrollToShowMovesTheLeastThatShowsTheSpanWhole) {
  struct Case {
    const char* name;
    double view_start, start, size, expected;
  };
  // The span counts with its margin of 8 on both sides. For 130 to 150 the lower edge is 158, so
  // the view starts at 158 - 100 = 58. Results stay within [0, 300], where 300 is 400 - 100: 4 - 8
  // becomes 0, and 308 becomes 300.
  const Case cases[] = {
      {"already shown", 50, 80, 20, 50},
      {"shown but for its margin below", 50, 130, 20, 58},
      {"above the view", 200, 150, 20, 142},
      {"below the view", 0, 300, 40, 248},
      {"longer than the view: its start", 0, 200, 150, 192},
      {"near the top: at the first start", 100, 4, 20, 0},
      {"near the end: at the last start", 0, 390, 10, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrollToShow(c.view_start, 100, c.start, c.size, 8, 0, 300), c.expected);
  }
  // Content shorter than its view does not move.
  EXPECT_EQ(ScrollToShow(0, 100, 50, 80, 8, 0, -20), 0);
}

// A notice 40 high at 24 above the bottom of a layer 600 high lies at 536; it leaves the
// control used last uncovered.
TEST(ShellLayoutTest, ANoticeLeavesTheControlUsedLastUncovered) {
  struct Case {
    const char* name;
    bool covers;
    double used_top, used_bottom, expected;
  };
  // A covered control moves the notice to used_top - 24 - 40, so 520 gives 456. A top of 30 would
  // give -34, outside the layer, so used_bottom + 24 = 614 is taken instead. With `covers` false
  // the span is ignored, even 540 to 590, which overlaps the notice's 536 to 576.
  const Case cases[] = {
      {"nothing used", false, 0, 0, 536},
      {"used control beside it", false, 540, 590, 536},
      {"used control well above it", true, 300, 350, 536},
      {"used control under it: above that", true, 520, 576, 456},
      {"used control at the very bottom", true, 560, 600, 496},
      {"no room above: below it", true, 30, 590, 614},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NoticeTop(600, 40, 24, c.covers, c.used_top, c.used_bottom), c.expected);
  }
}

TEST(ShellLayoutTest, ContentWidthIsLimited) {
  EXPECT_EQ(ContentWidth(1000, 720), 720);
  EXPECT_EQ(ContentWidth(500, 720), 500);
}

}  // namespace
}  // namespace vantora::ui::shell
