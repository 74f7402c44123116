// The theme the application shows now, for the views: light or dark from the stored setting and
// the platform, with the palette's colours and the font family as properties. A change between
// light and dark is shown over 200 ms: while it runs, every colour the theme gives (its
// properties, the controls' looks and `tone`) lies between the two themes' (at once under
// reduced motion). The fonts carry the system's text scale, held between 1 and 1.15, and follow
// a change of it at once.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QFont>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariantAnimation>
#include <QPointer>
#include <QVariantMap>
#include <functional>

#include "ui/theme/reredav_theme.h"

class QJSEngine;
class QQmlEngine;

namespace vantora::ui::settings {
class SettingsService;
}

namespace vantora::ui::theme {

class PlatformAppearance;

// The pixel size a font has, whether it was set in pixels or in points.
double FontPixelSize(const QFont& font);

// `t` of the way from `from` to `to`, each channel and the opacity alike.
QColor MixColours(const QColor& from, const QColor& to, double t);

// The key under which a QML engine holds its theme (see engine_instance.h).
inline constexpr char kThemeEngineKey[] = "vantora.theme";

// The QML singleton `Theme`.
class ThemeController : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  // How dark the colours are now: 1 in the dark theme, 0 in the light one, between while the
  // theme changes.
  Q_PROPERTY(qreal darkness READ darkness NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY changed)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
  Q_PROPERTY(QColor divider READ divider NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY changed)
  // The tint over the background while a destination other than the connection is shown.
  Q_PROPERTY(QColor scrim READ scrim NOTIFY changed)
  // Error texts, icons and tints.
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  // The glass variant of the shell's secondary pages.
  Q_PROPERTY(QColor glassLine READ glassLine NOTIFY changed)
  Q_PROPERTY(QColor glassFocusLine READ glassFocusLine NOTIFY changed)
  // Dialogs (and snack bars): the card, its outline, the title and the content text.
  Q_PROPERTY(QColor dialogBackground READ dialogBackground NOTIFY changed)
  Q_PROPERTY(QColor dialogOutline READ dialogOutline NOTIFY changed)
  Q_PROPERTY(QColor dialogTitle READ dialogTitle NOTIFY changed)
  Q_PROPERTY(QColor dialogContent READ dialogContent NOTIFY changed)
  // The font of a type scale role, for the views: `Theme.font(role)`, or `Theme.font(role,
  // weight)` with a weight (100 to 900) in place of the role's own. A function the property
  // gives rather than a method: a binding that calls it reads the property, so it is evaluated
  // again when the text scale changes and the text shows the new size at once.
  Q_PROPERTY(QJSValue font READ fontFunction NOTIFY textScaleChanged)

 public:
  // The change between light and dark.
  static constexpr int kThemeChangeMs = 200;
  // The text scales the application lays its text out at, whatever the system asks: never
  // smaller than the type scale's own sizes (the system itself offers nothing below 100 %), at
  // most 1.15 times them.
  static constexpr double kMinTextScale = 1.0;
  static constexpr double kMaxTextScale = 1.15;

  ThemeController(settings::SettingsService* settings, PlatformAppearance* platform,
                  QString font_family, QObject* parent = nullptr);

  // The theme changed to; the colours reach it at the end of the change.
  Brightness brightness() const { return brightness_; }
  bool dark() const { return brightness_ == Brightness::kDark; }
  bool reducedMotion() const;
  QString fontFamily() const { return font_family_; }
  // The system's text scale as the fonts carry it: between kMinTextScale and kMaxTextScale.
  qreal textScale() const;
  const ThemePalette& palette() const { return ReredavTheme(brightness_); }
  // The length of a change between light and dark from now on; 0 shows each change at once
  // (kThemeChangeMs unless set).
  void SetChangeDuration(int ms) { change_ms_ = ms; }
  // How far the change between light and dark has come: 1 when none runs.
  double changeProgress() const { return changing() ? progress_ : 1; }
  qreal darkness() const { return dark() ? changeProgress() : 1 - changeProgress(); }

  QColor background() const { return Shade(&ThemePalette::scaffold_background); }
  QColor text() const { return Shade(&ThemePalette::text); }
  QColor primary() const { return Shade(&ColorScheme::primary); }
  QColor surface() const { return Shade(&ColorScheme::surface); }
  QColor surfaceContainerLow() const { return Shade(&ColorScheme::surface_container_low); }
  QColor onSurface() const { return Shade(&ColorScheme::on_surface); }
  QColor onSurfaceVariant() const { return Shade(&ColorScheme::on_surface_variant); }
  QColor outline() const { return Shade(&ColorScheme::outline); }
  QColor outlineVariant() const { return Shade(&ColorScheme::outline_variant); }
  QColor divider() const { return Shade(&ThemePalette::divider); }
  QColor secondaryContainer() const { return Shade(&ColorScheme::secondary_container); }
  QColor scrim() const { return Shade([](Brightness b) { return ScrimOf(b); }); }
  QColor error() const { return Shade([](Brightness b) { return ErrorOf(b); }); }
  QColor glassLine() const { return Shade(&GlassPalette::line); }
  QColor glassFocusLine() const { return Shade(&GlassPalette::focus_line); }
  QColor dialogBackground() const { return Shade(&ThemePalette::dialog_background); }
  QColor dialogOutline() const { return Shade(&ThemePalette::dialog_outline); }
  QColor dialogTitle() const { return Shade(&ThemePalette::dialog_title_text); }
  QColor dialogContent() const { return Shade(&ThemePalette::dialog_content_text); }

  // A view's own colour of the dark theme or of the light one, following the change between
  // them as the theme's colours do. `dark` (the theme's) is passed so that the binding follows.
  Q_INVOKABLE QColor tone(bool dark, const QColor& dark_colour, const QColor& light_colour) const;

  // The font of a type scale role (type_scale.h) in the application's family at the text
  // scale; `weight` (100 to 900) replaces the role's own when given (-1: the role's). An
  // unknown role is a fault of the view: it gets the medium body style and a warning. The views
  // reach it through `font`.
  Q_INVOKABLE QFont fontOf(const QString& role, int weight = -1) const;
  // The function `font` gives; undefined before an engine has asked for the singleton.
  QJSValue fontFunction() const;
  // The role's line height in pixels for `font` (the role's font, or one fitted from it): the
  // scale's multiple of the font's size; 0 when the role keeps the font's own line spacing.
  // Text items set it with the fixed line height mode, since their proportional mode would
  // multiply the font's own line spacing, well above its size, instead.
  Q_INVOKABLE qreal linePixels(const QString& role, const QFont& font) const;

  // The glass button's look in these states: {background, foreground, outline, outlineWidth};
  // `quiet` is the unfilled (outlined) variant. `dark` and `states` as for the looks below.
  Q_INVOKABLE QVariantMap glassButton(bool dark, bool quiet, const QVariantMap& states) const;

  // The frames of the theme's controls (control_looks.h) as {background, foreground, outline,
  // outlineWidth, radius, minWidth, minHeight}. `dark` is passed in so that a binding that asks
  // follows the theme; `states` holds the flags disabled, focused, hovered and pressed.
  Q_INVOKABLE QVariantMap textButtonLook(bool dark, bool glass, bool tonal,
                                         const QVariantMap& states) const;
  Q_INVOKABLE QVariantMap fieldLook(bool dark, bool glass, const QVariantMap& states) const;
  Q_INVOKABLE QVariantMap segmentLook(bool dark, bool glass, bool selected,
                                      const QVariantMap& states) const;
  Q_INVOKABLE QVariantMap chipLook(bool dark, bool glass) const;
  // The local theme of a screen on the page surface: {showsBackground, tint, tintOpacity,
  // appBarBackground, appBarTitle, toolbarHeight, card, tile{paddingHorizontal,
  // paddingVertical, icon, leadingMinWidth, gap, title, subtitle}, chip}.
  Q_INVOKABLE QVariantMap pageSurface(bool dark, bool embedded) const;

  static ThemeController* create(QQmlEngine* engine, QJSEngine* js_engine);

  // The root application's theme toggle: stores "light" or "dark", the opposite of what shows.
  Q_INVOKABLE void toggle();

 signals:
  void changed();
  // The text scale the fonts carry changed.
  void textScaleChanged();

 private:
  static QColor Color(Argb argb) { return QColor::fromRgba(argb); }
  static Argb ScrimOf(Brightness b) { return b == Brightness::kDark ? 0xFF040716 : 0xFFEEF0F7; }
  static Argb ErrorOf(Brightness b) { return b == Brightness::kDark ? 0xFFFF8A80 : 0xFFC62828; }
  bool changing() const { return transition_.state() == QAbstractAnimation::Running; }
  // The colour `pick` gives for the theme shown now: between the two themes while they change.
  QColor Shade(const std::function<Argb(Brightness)>& pick) const;
  QColor Shade(Argb ThemePalette::* field) const {
    return Shade([field](Brightness b) { return ReredavTheme(b).*field; });
  }
  QColor Shade(Argb ColorScheme::* field) const {
    return Shade([field](Brightness b) { return ReredavTheme(b).scheme.*field; });
  }
  QColor Shade(Argb GlassPalette::* field) const {
    return Shade([field](Brightness b) { return AtmosphereGlassTheme(b).*field; });
  }
  // A look of the theme whose darkness is `dark`: between the two themes' looks while the
  // theme changes to it.
  QVariantMap Blend(bool dark, const std::function<QVariantMap(Brightness)>& look) const;
  static QVariantMap PageSurfaceMap(Brightness brightness, bool embedded);
  void Recompute();

  settings::SettingsService* settings_;
  // The engine that asked for the singleton, and the `font` function made in it.
  QPointer<QJSEngine> engine_;
  mutable QJSValue font_function_;
  qreal text_scale_ = 1;
  PlatformAppearance* platform_;
  QString font_family_;
  Brightness brightness_ = Brightness::kDark;
  // The theme changed from, and how far the change has come (0 to 1).
  Brightness from_ = Brightness::kDark;
  double progress_ = 1;
  int change_ms_ = kThemeChangeMs;
  QVariantAnimation transition_;
};

}  // namespace vantora::ui::theme
