// The theme the application shows now, for the views: light or dark from the stored setting and
// the platform, with the palette's colours and the font family as properties.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantMap>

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
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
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
  Q_PROPERTY(QColor glassText READ glassText NOTIFY changed)
  Q_PROPERTY(QColor glassInk READ glassInk NOTIFY changed)
  Q_PROPERTY(QColor glassLine READ glassLine NOTIFY changed)
  Q_PROPERTY(QColor glassFocusLine READ glassFocusLine NOTIFY changed)
  // Dialogs (and snack bars): the card, its outline, the title and the content text.
  Q_PROPERTY(QColor dialogBackground READ dialogBackground NOTIFY changed)
  Q_PROPERTY(QColor dialogOutline READ dialogOutline NOTIFY changed)
  Q_PROPERTY(QColor dialogTitle READ dialogTitle NOTIFY changed)
  Q_PROPERTY(QColor dialogContent READ dialogContent NOTIFY changed)

 public:
  ThemeController(settings::SettingsService* settings, PlatformAppearance* platform,
                  QString font_family, QObject* parent = nullptr);

  Brightness brightness() const { return brightness_; }
  bool dark() const { return brightness_ == Brightness::kDark; }
  bool reducedMotion() const;
  QString fontFamily() const { return font_family_; }
  const ThemePalette& palette() const { return ReredavTheme(brightness_); }

  QColor background() const { return Color(palette().scaffold_background); }
  QColor text() const { return Color(palette().text); }
  QColor primary() const { return Color(palette().scheme.primary); }
  QColor surface() const { return Color(palette().scheme.surface); }
  QColor surfaceContainerLow() const { return Color(palette().scheme.surface_container_low); }
  QColor surfaceContainerHighest() const {
    return Color(palette().scheme.surface_container_highest);
  }
  QColor onSurface() const { return Color(palette().scheme.on_surface); }
  QColor onSurfaceVariant() const { return Color(palette().scheme.on_surface_variant); }
  QColor outline() const { return Color(palette().scheme.outline); }
  QColor outlineVariant() const { return Color(palette().scheme.outline_variant); }
  QColor divider() const { return Color(palette().divider); }
  QColor secondaryContainer() const { return Color(palette().scheme.secondary_container); }
  QColor scrim() const { return Color(dark() ? 0xFF040716 : 0xFFEEF0F7); }
  QColor error() const { return Color(dark() ? 0xFFFF8A80 : 0xFFC62828); }
  QColor glassText() const { return Color(AtmosphereGlassTheme(brightness_).text); }
  QColor glassInk() const { return Color(AtmosphereGlassTheme(brightness_).ink); }
  QColor glassLine() const { return Color(AtmosphereGlassTheme(brightness_).line); }
  QColor glassFocusLine() const { return Color(AtmosphereGlassTheme(brightness_).focus_line); }
  QColor dialogBackground() const { return Color(palette().dialog_background); }
  QColor dialogOutline() const { return Color(palette().dialog_outline); }
  QColor dialogTitle() const { return Color(palette().dialog_title_text); }
  QColor dialogContent() const { return Color(palette().dialog_content_text); }

  // The font of a type scale role (type_scale.h) in the application's family; `weight` (100 to
  // 900) replaces the role's own when given. An unknown role is a fault of the view: it gets
  // the medium body style and a warning.
  Q_INVOKABLE QFont font(const QString& role, int weight = -1) const;
  // The role's line height as a multiple of its size (1 for the font's own).
  Q_INVOKABLE qreal lineHeight(const QString& role) const;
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

 private:
  static QColor Color(Argb argb) { return QColor::fromRgba(argb); }
  void Recompute();

  settings::SettingsService* settings_;
  PlatformAppearance* platform_;
  QString font_family_;
  Brightness brightness_ = Brightness::kDark;
};

}  // namespace vantora::ui::theme
