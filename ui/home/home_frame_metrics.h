// The numbers of the home frame: the desktop zoom of the whole shell, the zoom of the
// background behind it and the panel's wide test.
#pragma once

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

}  // namespace vantora::ui::home
