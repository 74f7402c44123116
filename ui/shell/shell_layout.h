// The arithmetic of the application shell and the design system's layouts: the canvas a small
// window scrolls, header or bottom bar, the desktop zoom, the background's zoom behind the
// shell, section and panel metrics, the choice
// selector's form and the size that keeps the longest word of a title on one line.
#pragma once

#include <span>

namespace vantora::ui::shell {

// The space the shell lays out in. A window smaller than 320 × 240 gets a fixed canvas of at
// least 320 × 480 that scrolls; an unbounded or non-numeric dimension counts as large enough.
struct ShellCanvas {
  double width;
  double height;
  bool fixed;  // laid out on the canvas inside the two scroll views
};
ShellCanvas CanvasFor(double max_width, double max_height);

inline constexpr double kWideHeaderWidth = 800;
// The wide header carries the destinations; otherwise they move to the bottom bar.
bool HeaderIsWide(bool is_desktop, double max_width);

// The bottom bar's labels are hidden when the text scale makes 14 px text larger than 17 px or
// the width is below 300.
bool BottomBarLabelsShown(double text_scale, double max_width);

// The desktop zoom: the design size 1120 × 700 grows uniformly with the window, at most 1.75
// times, and never shrinks.
double ScaleFor(double width, double height);

// The background's zoom behind the shell, for a space W × H. Desktop: from the middle of its
// left edge, moving the desktop artwork's focal point (19.12 % of its width right of its
// centre) towards min(0.93 W, W / 2 + 348), between 1 and 1.3 times. Phone: from the middle of
// its top edge (the picture anchored at the top), moving the phone artwork's focal point (21.44 %
// of its height) towards 36 % of the space's height, between 1 and 1.9 times; 1 for an unbounded
// or non-numeric space.
double DesktopBackgroundZoom(double width, double height);
double PhoneBackgroundZoom(double width, double height);

// The titled frame of the subscription and support pages.
struct SectionMetrics {
  bool wide;
  double padding_left;
  double padding_right;
  double padding_top;
  double padding_bottom;
  double title_size;
};
SectionMetrics ApplicationSectionMetrics(double max_width);

// The connection panel (page 0) for the space given to it.
struct PanelMetrics {
  bool wide;
  double padding_horizontal;
  double padding_top;
  double padding_bottom;
  double prompt_title_size;
  double min_box_height;  // the panel rests at the bottom of a box at least this high
};
PanelMetrics ConnectionPanelMetrics(double width, double height);

// The font size that fits a word `widest_word` px wide (at `font_size`) into `max_width`:
// floor(size × max / widest × 0.98) when it is too wide; the size unchanged otherwise or when
// the width is unbounded, not a number or not above 0.
double FitFontSize(double font_size, double widest_word, double max_width);

// Each label's one-line width plus 64 px; the largest times the number of segments.
double ChoiceSelectorNeededWidth(std::span<const double> label_widths);
// Segmented when the available width holds the space needed; a vertical list otherwise.
bool ChoiceSelectorSegmented(std::span<const double> label_widths, double available);

// A width-limited content column: the full width up to `max_width`.
double ContentWidth(double available, double max_width);

// Where a scrolling view that shows [view_start, view_start + view_size) of its content starts
// so that the span [start, start + size) shows with `margin` around it: where it was when the span
// shows already, else moved the least, to the span's start when the span is longer than the view;
// always within [min_start, max_start] (at min_start when max_start lies below it).
double ScrollToShow(double view_start, double view_size, double start, double size, double margin,
                    double min_start, double max_start);

// The top of a notice `height` high in a layer `layer_height` high: `margin` above the layer's
// bottom, unless there it would cover the control used last, which spans [used_top, used_bottom]
// of the layer (`covers` says whether the two overlap across); then `margin` above that control,
// or `margin` below it when there is no room above.
double NoticeTop(double layer_height, double height, double margin, bool covers, double used_top,
                 double used_bottom);

}  // namespace vantora::ui::shell
