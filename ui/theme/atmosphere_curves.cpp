/*
 * Turns the animation's raw 0-to-1 value into what the background shows. The value is eased once,
 * and both the on picture's opacity and the flash strength are derived from that eased value, so
 * they stay in step in either direction. The flash strength then feeds ComputeFlash(), which
 * places the glow over the cropped artwork. The functions keep no state.
 */
#include "ui/theme/atmosphere_curves.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantora::ui::theme {
namespace {

// NaN and both infinities give 0, since clamping would let NaN through.
double Unit(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }

}  // namespace

double EaseInOutCubic(double t) {
  t = Unit(t);
  if (t < 0.5) return 4 * t * t * t;
  double u = 2 - 2 * t;
  return 1 - u * u * u / 2;
}

double SmoothStep(double x) {
  x = Unit(x);
  return x * x * (3 - 2 * x);
}

double FlashIntensity(double x) { return 0.9 * std::sin(std::numbers::pi * Unit(x)); }

BackgroundLayers LayersAt(double value) {
  double e = EaseInOutCubic(Unit(value));
  return {.eased = e, .on_opacity = SmoothStep(e), .flash = FlashIntensity(e)};
}

std::string ArtworkAsset(bool dark, bool desktop, bool on, bool reduced) {
  return std::string("assets/brand/") + (dark ? "dark" : "light") + "-" +
         (desktop ? "desktop" : "phone") + "-" + (on ? "on" : "off") +
         (reduced ? "-reduced" : "") + ".webp";
}

Flash ComputeFlash(double width, double height, double align_x, double align_y, double intensity,
                   bool dark, bool desktop) {
  const ArtworkGeometry& art = desktop ? kDesktopArtwork : kPhoneArtwork;
  // The larger ratio makes the artwork cover the space, and the overflow is split by the
  // alignment. Desktop art in 1280 × 720 gets k = 2/3 and is 800 high; centred, it starts at y =
  // -40, which puts the focal point at about (884.7, 365.6).
  double k = std::max(width / art.width, height / art.height);
  Flash flash{};
  flash.centre_x = (width - art.width * k) * (align_x + 1) / 2 + art.width * k * art.focal_x;
  flash.centre_y = (height - art.height * k) * (align_y + 1) / 2 + art.height * k * art.focal_y;
  double m = std::min(width, height);
  flash.additive = dark;
  // At the fully-on end the sine comes out as a tiny positive number rather than 0, and this
  // threshold keeps the flash off there. The centre and blend mode are already set; the radius
  // stays 0.
  if (intensity <= 0.002) return flash;
  if (dark) {
    flash.radius = m / 600 * 220;
    for (int i = 0; i <= 10; ++i) {
      double s = i / 10.0;
      // The falloff is 1 at the centre, 0.5 halfway and 0 at the rim, flat at both ends. Gradients
      // run straight between stops, so eleven of them approximate the curve.
      double opacity = std::clamp(intensity * 0.18 * (1 - s) * (1 - s) * (1 + 2 * s), 0.0, 1.0);
      flash.stops.push_back({.position = s, .color = 0xFF465AFF, .opacity = opacity});
    }
  } else {
    flash.radius = m / 600 * 260;
    flash.stops.push_back(
        {.position = 0, .color = 0xFF5A82FF, .opacity = std::clamp(intensity * 0.16, 0.0, 1.0)});
    flash.stops.push_back({.position = 1, .color = 0xFF5A82FF, .opacity = 0});
  }
  return flash;
}

Argb LightMatrix(Argb color) {
  double r = (color >> 16) & 0xFF;
  double g = (color >> 8) & 0xFF;
  double b = color & 0xFF;
  auto out = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  // Each row's factors add up to 1.12, so greys stay grey: 128 is unchanged, darker ones get
  // darker and lighter ones lighter, and white computes to about 270 and is clamped to 255.
  uint32_t nr = out(1.5609 * r - 0.4005 * g - 0.0404 * b - 15.36);
  uint32_t ng = out(-0.1191 * r + 1.2795 * g - 0.0404 * b - 15.36);
  uint32_t nb = out(-0.1191 * r - 0.4005 * g + 1.6396 * b - 15.36);
  return (color & 0xFF000000) | (nr << 16) | (ng << 8) | nb;
}

Argb BackgroundGround(bool dark) { return dark ? 0xFF1B2030 : 0xFFE6E9F4; }

}  // namespace vantora::ui::theme
