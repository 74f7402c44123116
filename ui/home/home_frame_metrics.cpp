#include "ui/home/home_frame_metrics.h"

#include <algorithm>
#include <cmath>

namespace vantora::ui::home {

double DesktopBackgroundZoom(double width, double height) {
  // The artwork's focal point sits 19.12 % of its width right of its centre; it is moved
  // towards the target, never by more than 1.3 times.
  const double artwork_width = std::max(width, 1.6 * height);
  const double target = std::min(0.93 * width, width / 2 + 348);
  return std::clamp(target / (0.1912 * artwork_width + width / 2), 1.0, 1.3);
}

double PhoneBackgroundZoom(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height)) return 1.0;
  const double artwork_height = std::max(height, width * 1830.0 / 824.0);
  return std::clamp(0.36 * height / (0.2144 * artwork_height), 1.0, 1.9);
}

}  // namespace vantora::ui::home
