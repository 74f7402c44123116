#include "ui/theme/theme_controller.h"

#include <cmath>

#include "ui/settings/settings_service.h"
#include "ui/theme/engine_instance.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/type_scale.h"

namespace vantora::ui::theme {

ThemeController::ThemeController(settings::SettingsService* settings, PlatformAppearance* platform,
                                 QString font_family, QObject* parent)
    : QObject(parent),
      settings_(settings),
      platform_(platform),
      font_family_(std::move(font_family)) {
  connect(settings_, &settings::SettingsService::changed, this, &ThemeController::Recompute);
  connect(platform_, &PlatformAppearance::changed, this, &ThemeController::Recompute);
  brightness_ = ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
}

namespace {

TextStyle StyleOf(const QString& role) {
  std::optional<TextStyle> style = FindTextStyle(role.toStdString());
  if (style) return *style;
  qWarning("vantora: no text style named %s", qPrintable(role));
  return *FindTextStyle("bodyMedium");
}

}  // namespace

QFont ThemeController::font(const QString& role, int weight) const {
  TextStyle style = StyleOf(role);
  QFont f(font_family_);
  if (style.size == std::floor(style.size)) {
    f.setPixelSize(int(style.size));
  } else {
    // Pixel sizes are whole numbers; Qt Quick lays text out at 96 logical dots per inch.
    f.setPointSizeF(style.size * 72.0 / 96.0);
  }
  f.setWeight(QFont::Weight(weight > 0 ? weight : style.weight));
  if (style.letter_spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, style.letter_spacing);
  return f;
}

qreal ThemeController::lineHeight(const QString& role) const {
  TextStyle style = StyleOf(role);
  return style.line_height > 0 ? style.line_height : 1.0;
}

QVariantMap ThemeController::glassButton(bool quiet, bool disabled, bool focused, bool hovered,
                                         bool pressed) const {
  GlassButtonLook look = GlassButton(
      AtmosphereGlassTheme(brightness_), quiet,
      {.disabled = disabled, .focused = focused, .hovered = hovered, .pressed = pressed});
  return {{"background", Color(look.background)},
          {"foreground", Color(look.foreground)},
          {"outline", Color(look.outline)},
          {"outlineWidth", look.outline_width}};
}

ThemeController* ThemeController::create(QQmlEngine*, QJSEngine* js_engine) {
  return EngineInstance<ThemeController>(js_engine, kThemeEngineKey);
}

bool ThemeController::reducedMotion() const { return platform_->reducedMotion(); }

void ThemeController::toggle() { settings_->SetThemeMode(dark() ? "light" : "dark"); }

void ThemeController::Recompute() {
  // Reduced motion may have changed even when the brightness did not.
  brightness_ = ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
  emit changed();
}

}  // namespace vantora::ui::theme
