// The numbers of the home frame: the desktop zoom of the whole shell, the zoom of the
// background behind it, the panel's wide test and paddings, and the font size that keeps the
// longest word of a big status title on one line.
#pragma once

#include <QString>
#include <functional>

namespace vantora::ui::home {

// clamp(min(width / 1120, height / 700), 1.0, 1.75): the desktop design size grows with the
// window and never shrinks.
double scaleFor(double width, double height);

// The background's zoom from the middle of its left edge for a desktop space W × H.
double DesktopBackgroundZoom(double width, double height);
// The zoom from the middle of the top edge for a phone space; 1 for an unbounded space.
double PhoneBackgroundZoom(double width, double height);

// The connection panel is wide from 720 px.
inline constexpr double kWidePanelWidth = 720;
inline bool IsWidePanel(double width) { return width >= kWidePanelWidth; }

// The width of `word` set on one line at `pixel_size`.
using WordWidth = std::function<double(const QString& word, double pixel_size)>;

// The font size at which the longest word of `text` fits `max_width`: `pixel_size` unchanged
// when it fits, the width is not usable or the text has no word; otherwise
// floor(pixel_size × max_width / widest × 0.98).
double fitLongestWord(const QString& text, double pixel_size, double max_width,
                      const WordWidth& width_of);

}  // namespace vantora::ui::home
