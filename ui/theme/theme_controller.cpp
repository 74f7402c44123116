/*
 * Turns the stored mode and the platform's preference into one current theme and hands its
 * colours, looks and fonts to the views. Both sources report to Recompute, which settles the
 * target brightness and starts a transition from the old theme to the new. While that runs, each
 * frame stores its progress and signals the views, whose reads go through Shade, tone or Blend and
 * get a mix of both themes. Once it has stopped, the same reads return the target theme's values
 * directly. Text scale has its own signal and is not animated.
 */
#include "ui/theme/theme_controller.h"

#include <QJSEngine>
#include <algorithm>
#include <cmath>

#include "ui/settings/settings_service.h"
#include "ui/theme/control_looks.h"
#include "ui/theme/engine_instance.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/type_scale.h"

namespace vantora::ui::theme {

// A font sized in points reports a pixel size of -1, hence the test. The conversion is the inverse
// of the one in fontOf: 13.8 points give 18.4 pixels.
double FontPixelSize(const QFont& font) {
  if (font.pixelSize() > 0) return font.pixelSize();
  // Qt Quick lays text out at 96 logical dots per inch.
  return font.pointSizeF() * 96.0 / 72.0;
}

// Both pointers are read here and again on later changes, so they must not be null and must stay
// valid as long as the controller is used; it does not delete them.
ThemeController::ThemeController(settings::SettingsService* settings, PlatformAppearance* platform,
                                 QString font_family, QObject* parent)
    : QObject(parent),
      settings_(settings),
      platform_(platform),
      font_family_(std::move(font_family)) {
  connect(settings_, &settings::SettingsService::changed, this, &ThemeController::Recompute);
  connect(platform_, &PlatformAppearance::changed, this, &ThemeController::Recompute);
  brightness_ = ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
  from_ = brightness_;
  // Linear, as the colours are mixed: each frame of the change tells the views again.
  transition_.setStartValue(0.0);
  transition_.setEndValue(1.0);
  connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    emit changed();
  });
  // Emitted on reaching the end, not when Recompute stops a running change. The animation no
  // longer counts as running by now, so this last signal makes the views read the unmixed target
  // colours.
  connect(&transition_, &QVariantAnimation::finished, this, [this] {
    progress_ = 1;
    emit changed();
  });
  text_scale_ = textScale();
}

// The finite test comes first because clamping would let a NaN through and turn infinity into the
// maximum. A system scale of 2.25 becomes 1.15, one of 0.5 becomes 1.
qreal ThemeController::textScale() const {
  const double system = platform_->textScale();
  return std::isfinite(system) ? std::clamp(system, kMinTextScale, kMaxTextScale) : 1.0;
}

QColor MixColours(const QColor& from, const QColor& to, double t) {
  auto mix = [t](float a, float b) { return float(a + (b - a) * t); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                          mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

namespace {

TextStyle StyleOf(const QString& role) {
  std::optional<TextStyle> style = FindTextStyle(role.toStdString());
  if (style) return *style;
  qWarning("vantora: no text style named %s", qPrintable(role));
  // The result is dereferenced unchecked, so the type scale must keep a role of this name.
  return *FindTextStyle("bodyMedium");
}

}  // namespace

QFont ThemeController::fontOf(const QString& role, int weight) const {
  TextStyle style = StyleOf(role);
  QFont f(font_family_);
  // A role of size 16 at scale 1 is set as 16 pixels; at 1.15 it is 18.4, which only the point
  // size can hold, as 13.8 points.
  const double size = style.size * textScale();
  if (size == std::floor(size)) {
    f.setPixelSize(int(size));
  } else {
    // Pixel sizes are whole numbers; Qt Quick lays text out at 96 logical dots per inch.
    f.setPointSizeF(size * 72.0 / 96.0);
  }
  f.setWeight(QFont::Weight(weight > 0 ? weight : style.weight));
  if (style.letter_spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, style.letter_spacing);
  return f;
}

// Works from the size of the font passed in, not the role's, so a font shrunk to fit gets a
// proportionally smaller line.
qreal ThemeController::linePixels(const QString& role, const QFont& font) const {
  return StyleOf(role).line_height * FontPixelSize(font);
}

namespace {

Brightness BrightnessOf(bool dark) { return dark ? Brightness::kDark : Brightness::kLight; }

// A missing key reads as false, so a view may pass only the flags it uses.
InteractionStates StatesOf(const QVariantMap& states) {
  return {.disabled = states.value("disabled").toBool(),
          .focused = states.value("focused").toBool(),
          .hovered = states.value("hovered").toBool(),
          .pressed = states.value("pressed").toBool()};
}

// Two looks of the same shape mixed: their colours (also in nested looks) at `t` of the way
// from `from` to `to`; everything else as in `to`.
QVariantMap MixLooks(const QVariantMap& from, const QVariantMap& to, double t) {
  QVariantMap out = to;
  for (auto it = out.begin(); it != out.end(); ++it) {
    // A key that `from` lacks yields an invalid value, which matches neither branch below, so the
    // entry keeps what `to` holds.
    const QVariant before = from.value(it.key());
    if (it.value().typeId() == QMetaType::QColor && before.typeId() == QMetaType::QColor) {
      it.value() = MixColours(before.value<QColor>(), it.value().value<QColor>(), t);
    } else if (it.value().typeId() == QMetaType::QVariantMap &&
               before.typeId() == QMetaType::QVariantMap) {
      it.value() = MixLooks(before.toMap(), it.value().toMap(), t);
    }
  }
  return out;
}

// fromRgba keeps the opacity byte; constructing a QColor straight from the number would make
// translucent looks opaque.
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

QColor ThemeController::Shade(const std::function<Argb(Brightness)>& pick) const {
  const QColor to = Color(pick(brightness_));
  return changing() ? MixColours(Color(pick(from_)), to, progress_) : to;
}

QColor ThemeController::tone(bool dark, const QColor& dark_colour,
                             const QColor& light_colour) const {
  const QColor to = dark ? dark_colour : light_colour;
  // Only the theme being changed to is mixed; asking for the other one gives its plain colour.
  if (!changing() || BrightnessOf(dark) != brightness_) return to;
  return MixColours(dark ? light_colour : dark_colour, to, progress_);
}

// While a change runs, `look` is called once for each theme, so it must depend on nothing but the
// brightness it is given and what it captured. It is not kept after the call, which lets callers
// capture by reference.
QVariantMap ThemeController::Blend(bool dark,
                                   const std::function<QVariantMap(Brightness)>& look) const {
  const Brightness b = BrightnessOf(dark);
  if (!changing() || b != brightness_ || from_ == b) return look(b);
  return MixLooks(look(from_), look(b), progress_);
}

QVariantMap ThemeController::glassButton(bool dark, bool quiet, const QVariantMap& states) const {
  // The return type is spelled out because it cannot be deduced from a braced list.
  return Blend(dark, [&](Brightness b) -> QVariantMap {
    GlassButtonLook look = GlassButton(AtmosphereGlassTheme(b), quiet, StatesOf(states));
    return {{"background", Color(look.background)},
            {"foreground", Color(look.foreground)},
            {"outline", Color(look.outline)},
            {"outlineWidth", look.outline_width}};
  });
}

QVariantMap ThemeController::textButtonLook(bool dark, bool glass, bool tonal,
                                            const QVariantMap& states) const {
  return Blend(dark, [&](Brightness b) {
    return LookMap(TextButtonLook(b, glass, tonal, StatesOf(states)));
  });
}

QVariantMap ThemeController::fieldLook(bool dark, bool glass, const QVariantMap& states) const {
  return Blend(dark, [&](Brightness b) { return LookMap(FieldLook(b, glass, StatesOf(states))); });
}

QVariantMap ThemeController::segmentLook(bool dark, bool glass, bool selected,
                                         const QVariantMap& states) const {
  return Blend(dark, [&](Brightness b) {
    return LookMap(SegmentLook(b, glass, selected, StatesOf(states)));
  });
}

QVariantMap ThemeController::chipLook(bool dark, bool glass) const {
  return Blend(dark, [&](Brightness b) { return LookMap(ChipLook(b, glass)); });
}

QVariantMap ThemeController::pageSurface(bool dark, bool embedded) const {
  return Blend(dark, [&](Brightness b) { return PageSurfaceMap(b, embedded); });
}

// Card, tile and chip are nested maps, whose colours MixLooks reaches by recursion. Numbers such
// as the tint's opacity are not mixed and take the new theme's value as soon as a change starts.
QVariantMap ThemeController::PageSurfaceMap(Brightness brightness, bool embedded) {
  PageSurfaceTheme t = PageSurfaceLook(brightness, embedded);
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
  ThemeController* theme = EngineInstance<ThemeController>(js_engine, kThemeEngineKey);
  // A script value belongs to the engine that made it, so the cached function is dropped when
  // another engine asks.
  if (theme != nullptr && theme->engine_ != js_engine) {
    theme->engine_ = js_engine;
    theme->font_function_ = QJSValue();
  }
  return theme;
}

QJSValue ThemeController::fontFunction() const {
  if (engine_ == nullptr) return QJSValue();
  // Made once and then reused: the function calls fontOf afresh each time, so it needs no
  // rebuilding when the text scale changes.
  if (font_function_.isUndefined()) {
    const QJSValue make = engine_->evaluate(QStringLiteral(
        "(function (theme) { return function (role, weight) {"
        " return theme.fontOf(role, weight === undefined ? -1 : weight) } })"));
    font_function_ =
        make.call({engine_->newQObject(const_cast<ThemeController*>(this))});
  }
  return font_function_;
}

bool ThemeController::reducedMotion() const { return platform_->reducedMotion(); }

// Only the setting is written here; the colours follow through Recompute when the settings signal
// a change. During a transition the opposite of the target is stored, which sends it back.
void ThemeController::toggle() { settings_->SetThemeMode(dark() ? "light" : "dark"); }

void ThemeController::Recompute() {
  // Compares the clamped scales, so a system change from 1.5 to 2 signals nothing.
  if (const qreal scale = textScale(); scale != text_scale_) {
    text_scale_ = scale;
    emit textScaleChanged();
  }
  // Reduced motion may have changed even when the brightness did not.
  const Brightness now =
      ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
  if (now != brightness_) {
    // A change back before the last has ended turns round where the colours are.
    const double start = changing() && now == from_ ? 1 - progress_ : 0;
    // The start value above has to be taken before this stop, after which changing() is false, and
    // before from_ is overwritten.
    transition_.stop();
    from_ = brightness_;
    brightness_ = now;
    // Turning back at progress 0.25 starts at 0.75 of the reverse change, which is the same
    // colour, and leaves 200 * 0.25 = 50 ms, so the speed stays the same.
    const int ms = int(change_ms_ * (1 - start));
    if (!reducedMotion() && ms > 0) {
      progress_ = start;
      transition_.setStartValue(start);
      transition_.setDuration(ms);
      transition_.start();
    }
  }
  // Needed also when no transition was started, since no frame will then tell the views of the new
  // theme.
  emit changed();
}

}  // namespace vantora::ui::theme
