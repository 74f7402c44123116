/*
 * Computes sizes, zooms and positions for the shell from plain numbers, keeping no state between
 * calls. Width breakpoints go through LargeEnough, so an infinite or NaN width takes the wide
 * form. The zooms clamp a ratio to a fixed range, while ScrollToShow and NoticeTop place one span
 * against another along a single axis.
 */
#include "ui/shell/shell_layout.h"

#include <algorithm>
#include <cmath>

namespace vantora::ui::shell {
namespace {

// An unbounded or non-numeric extent is as large as anything.
bool LargeEnough(double value, double minimum) { return !std::isfinite(value) || value >= minimum; }

}  // namespace

ShellCanvas CanvasFor(double max_width, double max_height) {
  if (LargeEnough(max_width, 320) && LargeEnough(max_height, 240)) {
    return {.width = max_width, .height = max_height, .fixed = false};
  }
  // One short side fixes both, and the height floor is then 480, not 240: 400 × 200 becomes 400 ×
  // 480, and 300 × 600 becomes 320 × 600.
  double w = std::isfinite(max_width) ? std::max(max_width, 320.0) : 320.0;
  double h = std::isfinite(max_height) ? std::max(max_height, 480.0) : 480.0;
  return {.width = w, .height = h, .fixed = true};
}

bool HeaderIsWide(bool is_desktop, double max_width) {
  return is_desktop || LargeEnough(max_width, kWideHeaderWidth);
}

// A scale of 1.2 gives 16.8 and keeps the labels; 1.25 gives 17.5 and hides them at any width.
bool BottomBarLabelsShown(double text_scale, double max_width) {
  if (!std::isfinite(text_scale) || text_scale <= 0) text_scale = 1.0;
  if (14 * text_scale > 17) return false;
  return LargeEnough(max_width, 300);
}

double ScaleFor(double width, double height) {
  return std::clamp(std::min(width / 1120, height / 700), 1.0, 1.75);
}

double DesktopBackgroundZoom(double width, double height) {
  // The width of the desktop artwork (aspect 1.6) when it covers the space.
  const double artwork_width = std::max(width, 1.6 * height);
  // The 0.93 term is the smaller one up to a width of about 809.
  const double target = std::min(0.93 * width, width / 2 + 348);
  // Target over the focal point's unzoomed distance from the left edge: 1120 × 700 gives 908 /
  // 774.1, about 1.17.
  return std::clamp(target / (0.1912 * artwork_width + width / 2), 1.0, 1.3);
}

double PhoneBackgroundZoom(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height)) return 1.0;
  // The height of the phone artwork (824 × 1830) when it covers the space.
  const double artwork_height = std::max(height, width * 1830.0 / 824.0);
  // At 412 × 915 the artwork is 915 high, so the zoom is 329.4 / 196.2, about 1.68.
  return std::clamp(0.36 * height / (0.2144 * artwork_height), 1.0, 1.9);
}

SectionMetrics ApplicationSectionMetrics(double max_width) {
  bool wide = LargeEnough(max_width, 720);
  return {.wide = wide,
          .padding_left = wide ? 48.0 : 22.0,
          .padding_right = wide ? 48.0 : 22.0,
          .padding_top = wide ? 36.0 : 16.0,
          .padding_bottom = 24,
          .title_size = wide ? 34.0 : 28.0};
}

PanelMetrics ConnectionPanelMetrics(double width, double height) {
  bool wide = LargeEnough(width, 720);
  double bottom = wide ? 64 : 28;
  double box = std::isfinite(height) ? std::max(0.0, height - 24 - bottom) : 0;
  return {.wide = wide,
          .padding_horizontal = wide ? 48.0 : 22.0,
          .padding_top = 24,
          .padding_bottom = bottom,
          .prompt_title_size = wide ? 60.0 : 44.0,
          .min_box_height = box};
}

double FitFontSize(double font_size, double widest_word, double max_width) {
  if (!std::isfinite(max_width) || max_width <= 0) return font_size;
  if (widest_word <= max_width || font_size <= 0) return font_size;
  // Size 60 with a 400 px word in 300 px gives 44.1, floored to 44. The checks above keep the
  // divisor above 0.
  return std::floor(font_size * max_width / widest_word * 0.98);
}

// Labels of 50, 80 and 60 need 3 × 144 = 432; no labels need 0.
double ChoiceSelectorNeededWidth(std::span<const double> label_widths) {
  double widest = 0;
  for (double w : label_widths) widest = std::max(widest, w + 64);
  return widest * double(label_widths.size());
}

bool ChoiceSelectorSegmented(std::span<const double> label_widths, double available) {
  return LargeEnough(available, ChoiceSelectorNeededWidth(label_widths));
}

double ContentWidth(double available, double max_width) {
  if (!std::isfinite(available)) return max_width;
  return std::clamp(available, 0.0, max_width);
}

double ScrollToShow(double view_start, double view_size, double start, double size, double margin,
                    double min_start, double max_start) {
  const double from = start - margin;
  const double to = start + size + margin;
  double target = view_start;
  if (to - from > view_size || from < view_start) {
    target = from;
  } else if (to > view_start + view_size) {
    target = to - view_size;
  }
  // The outer max lets min_start win when the limits cross, where std::clamp would be undefined. A
  // view at 100, 300 long, showing 380 to 420 with margin 8, moves to 128.
  return std::max(min_start, std::min(target, max_start));
}

double NoticeTop(double layer_height, double height, double margin, bool covers, double used_top,
                 double used_bottom) {
  const double bottom = layer_height - margin - height;
  if (!covers || bottom >= used_bottom + margin || bottom + height + margin <= used_top) {
    return bottom;
  }
  // With layer 600, height 50, margin 16 and a control at 520 to 560, the bottom place 534
  // collides, so the top becomes 454.
  const double above = used_top - margin - height;
  return above >= margin ? above : used_bottom + margin;
}

}  // namespace vantora::ui::shell
