// The arithmetic of the animated background: its easing curves, the layers a value of the
// off-to-on animation shows, the blue flash around the artwork's focal point, the light theme's
// colour matrix and the artwork's geometry.
#pragma once

#include <string>
#include <vector>

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::theme {

// Each input is clamped to [0, 1] first.
double EaseInOutCubic(double t);
double SmoothStep(double x);
// Strongest (0.9) when the eased value passes 0.5, in both directions.
double FlashIntensity(double x);

// What one value of the animation shows.
struct BackgroundLayers {
  double eased;       // e
  double on_opacity;  // o: the on picture over the off picture
  double flash;       // f
  bool draws_on() const { return on_opacity > 0.0001; }
  bool draws_flash() const { return flash > 0.002; }
};
BackgroundLayers LayersAt(double value);

// The pictures' size and the focal point the flash and the placement aim at (fractions).
struct ArtworkGeometry {
  double width;
  double height;
  double focal_x;
  double focal_y;
};
inline constexpr ArtworkGeometry kDesktopArtwork{1920, 1200, 0.6912, 0.507};
inline constexpr ArtworkGeometry kPhoneArtwork{824, 1830, 0.4971, 0.2144};

// The reduced pictures are stored at this fraction of the artwork's size: the desktop one (1280 ×
// 800) covers a window of the program's largest first size (1280 × 720) without being enlarged.
inline constexpr double kReducedArtworkScale = 2.0 / 3;

// "assets/brand/<dark|light>-<desktop|phone>-<on|off>.webp", or "…-reduced.webp" for the
// picture at kReducedArtworkScale.
std::string ArtworkAsset(bool dark, bool desktop, bool on, bool reduced = false);

struct FlashStop {
  double position;
  Argb color;  // opaque; the stop's opacity is separate so it is exact
  double opacity;
};

// The radial gradient of the flash over a W × H space; no stops when the intensity is at most
// 0.002. The alignment runs from −1 to 1 on each axis.
struct Flash {
  double centre_x;
  double centre_y;
  double radius;
  bool additive;  // the dark theme adds light; the light theme blends normally
  std::vector<FlashStop> stops;
};
Flash ComputeFlash(double width, double height, double align_x, double align_y, double intensity,
                   bool dark, bool desktop);

// The light theme's colour matrix over the artwork (rows red, green, blue; the last column an
// offset on the 0..255 scale); alpha passes unchanged.
Argb LightMatrix(Argb color);

// The solid ground under the pictures.
Argb BackgroundGround(bool dark);

}  // namespace vantora::ui::theme
