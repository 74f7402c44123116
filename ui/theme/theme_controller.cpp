#include "ui/theme/theme_controller.h"

#include <cmath>

#include "ui/settings/settings_service.h"
#include "ui/theme/control_looks.h"
#include "ui/theme/engine_instance.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/type_scale.h"

namespace vantora::ui::theme {

double FontPixelSize(const QFont& font) {
  if (font.pixelSize() > 0) return font.pixelSize();
  // Qt Quick lays text out at 96 logical dots per inch.
  return font.pointSizeF() * 96.0 / 72.0;
}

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

qreal ThemeController::linePixels(const QString& role, const QFont& font) const {
  return StyleOf(role).line_height * FontPixelSize(font);
}

namespace {

Brightness BrightnessOf(bool dark) { return dark ? Brightness::kDark : Brightness::kLight; }

InteractionStates StatesOf(const QVariantMap& states) {
  return {.disabled = states.value("disabled").toBool(),
          .focused = states.value("focused").toBool(),
          .hovered = states.value("hovered").toBool(),
          .pressed = states.value("pressed").toBool()};
}

QVariantMap LookMap(const ControlLook& look) {
  return {{"background", QColor::fromRgba(look.background)},
          {"foreground", QColor::fromRgba(look.foreground)},
          {"outline", QColor::fromRgba(look.outline)},
          {"outlineWidth", look.outline_width},
          {"radius", look.radius},
          {"minWidth", look.min_width},
          {"minHeight", look.min_height}};
}

}  // namespace

QVariantMap ThemeController::glassButton(bool dark, bool quiet, const QVariantMap& states) const {
  GlassButtonLook look =
      GlassButton(AtmosphereGlassTheme(BrightnessOf(dark)), quiet, StatesOf(states));
  return {{"background", Color(look.background)},
          {"foreground", Color(look.foreground)},
          {"outline", Color(look.outline)},
          {"outlineWidth", look.outline_width}};
}

QVariantMap ThemeController::textButtonLook(bool dark, bool glass, bool tonal,
                                            const QVariantMap& states) const {
  return LookMap(TextButtonLook(BrightnessOf(dark), glass, tonal, StatesOf(states)));
}

QVariantMap ThemeController::fieldLook(bool dark, bool glass, const QVariantMap& states) const {
  return LookMap(FieldLook(BrightnessOf(dark), glass, StatesOf(states)));
}

QVariantMap ThemeController::segmentLook(bool dark, bool glass, bool selected,
                                         const QVariantMap& states) const {
  return LookMap(SegmentLook(BrightnessOf(dark), glass, selected, StatesOf(states)));
}

QVariantMap ThemeController::chipLook(bool dark, bool glass) const {
  return LookMap(ChipLook(BrightnessOf(dark), glass));
}

QVariantMap ThemeController::pageSurface(bool dark, bool embedded) const {
  PageSurfaceTheme t = PageSurfaceLook(BrightnessOf(dark), embedded);
  QVariantMap tile{{"paddingHorizontal", t.tile_padding_horizontal},
                   {"paddingVertical", t.tile_padding_vertical},
                   {"icon", Color(t.tile_icon)},
                   {"leadingMinWidth", t.tile_leading_min_width},
                   {"gap", t.tile_gap},
                   {"title", Color(t.tile_title)},
                   {"subtitle", Color(t.tile_subtitle)}};
  return {{"showsBackground", t.shows_background},
          {"tint", Color(t.tint)},
          {"tintOpacity", t.tint_opacity},
          {"appBarBackground", Color(t.app_bar_background)},
          {"appBarTitle", Color(t.app_bar_title)},
          {"toolbarHeight", t.toolbar_height},
          {"card", LookMap(t.card)},
          {"tile", tile},
          {"chip", LookMap(t.chip)}};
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
