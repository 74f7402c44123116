/*
 * Works out the home views' colours and tells QML when they may have changed. Most colours go
 * through Pick, which takes the light or the dark value or mixes them by `darkness()`; Shade feeds
 * it the same role from both theme palettes. The title shadow and the "healthy" tone are fixed and
 * ignore the theme. The setters share one `changed` signal and stay silent when the value is the
 * one already held.
 */
#include "ui/home/home_style.h"

#include "ui/theme/theme_controller.h"

#include <cmath>

namespace vantora::ui::home {
namespace {

// fromRgba keeps the alpha byte, which QColor's plain QRgb constructor drops; the title shadow
// needs it (0xB3, about 70 % opaque).
QColor C(theme::Argb argb) { return QColor::fromRgba(argb); }

// Each channel is made linear before weighting: 0.5 becomes about 0.214. The weights add up to 1,
// so white gives 1 and black 0.
double Luminance(QColor c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

double ContrastRatio(QColor a, QColor b) {
  double la = Luminance(a);
  double lb = Luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter and the ratio is
  // at least 1.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

HomeStyle::HomeStyle(QObject* parent) : QObject(parent) {}

void HomeStyle::setDark(bool dark) {
  const theme::Brightness next = dark ? theme::Brightness::kDark : theme::Brightness::kLight;
  if (next == brightness_) return;
  brightness_ = next;
  emit changed();
}

void HomeStyle::setReducedMotion(bool reduced) {
  if (reduced == reduced_motion_) return;
  reduced_motion_ = reduced;
  emit changed();
}

void HomeStyle::setDarkness(qreal darkness) {
  // An unset darkness equals no number, so the first call stores and emits even for 0. From then
  // on the colours follow this value and no longer `dark`.
  if (darkness_ == darkness) return;
  darkness_ = darkness;
  emit changed();
}

QColor HomeStyle::Pick(theme::Argb light, theme::Argb dark_colour) const {
  const double t = darkness();
  // The ends return the exact theme colours without mixing, and values outside 0 to 1 are held to
  // them.
  if (t <= 0) return C(light);
  if (t >= 1) return C(dark_colour);
  return theme::MixColours(C(light), C(dark_colour), t);
}

QColor HomeStyle::Shade(
    const std::function<theme::Argb(const theme::ThemePalette&)>& pick) const {
  return Pick(pick(theme::ReredavTheme(theme::Brightness::kLight)),
              pick(theme::ReredavTheme(theme::Brightness::kDark)));
}

QColor HomeStyle::titleText() const { return Pick(0xFF172234, 0xFFE8E9F6); }
QColor HomeStyle::subtitleText() const { return Pick(0xFF29364E, 0xFFC1C6DE); }
QColor HomeStyle::muted() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.on_surface_variant; });
}
QColor HomeStyle::primary() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.primary; });
}
QColor HomeStyle::surface() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.surface; });
}
QColor HomeStyle::outline() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.outline; });
}
QColor HomeStyle::error() const { return Pick(0xFFC62828, 0xFFEF5350); }
QColor HomeStyle::success() const { return Pick(0xFF2E7D32, 0xFF4CAF50); }
QColor HomeStyle::titleShadow() const { return C(0xB3050818); }
QColor HomeStyle::tileText() const { return Pick(0xFF29364E, 0xFFC1C6DE); }
QColor HomeStyle::tileWarningText() const { return Pick(0xFF8A5300, 0xFFFFC35A); }
QColor HomeStyle::secondaryContainer() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.secondary_container; });
}
QColor HomeStyle::onSecondaryContainer() const {
  return Shade([](const theme::ThemePalette& p) { return p.scheme.on_secondary_container; });
}

QColor HomeStyle::tone(const QString& name) const {
  if (name == u"red" || name == u"error") return error();
  if (name == u"amber") return Pick(0xFFE65100, 0xFFFFB74D);
  if (name == u"green") return success();
  if (name == u"healthy") return C(0xFF94D9BD);
  // "muted" and names not listed above both end here.
  return muted();
}

}  // namespace vantora::ui::home
