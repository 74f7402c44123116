// The theme the application shows now, for the views: light or dark from the stored setting and
// the platform, with the palette's colours and the font family as properties.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::settings {
class SettingsService;
}

namespace vantora::ui::theme {

class PlatformAppearance;

class ThemeController : public QObject {
  Q_OBJECT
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
