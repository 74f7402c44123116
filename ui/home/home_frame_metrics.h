// The numbers of the home frame: the zoom of the background behind it. The desktop zoom of the
// whole shell and the panel's wide test are the shell's (ui/shell/shell_layout.h).
#pragma once

namespace vantora::ui::home {

// The background's zoom from the middle of its left edge for a desktop space W × H.
double DesktopBackgroundZoom(double width, double height);
// The zoom from the middle of the top edge for a phone space; 1 for an unbounded space.
double PhoneBackgroundZoom(double width, double height);

}  // namespace vantora::ui::home
