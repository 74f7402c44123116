// The home views' colours for light or dark, taken from the application theme and the design
// system's fixed values; between the two while the theme changes (`darkness`). Text styles come from the theme's type scale (`Theme.font(role)`).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::home {

class HomeStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY changed)
  // How dark the colours are: 1 dark, 0 light, between while the theme changes (the theme's
  // `darkness`); as `dark` says until it is set.
  Q_PROPERTY(qreal darkness READ darkness WRITE setDarkness NOTIFY changed)
  // Colours.
  Q_PROPERTY(QColor titleText READ titleText NOTIFY changed)
  Q_PROPERTY(QColor subtitleText READ subtitleText NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor titleShadow READ titleShadow NOTIFY changed)
  Q_PROPERTY(QColor tileText READ tileText NOTIFY changed)
  Q_PROPERTY(QColor tileWarningText READ tileWarningText NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY changed)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY changed)

 public:
  explicit HomeStyle(QObject* parent = nullptr);

  bool dark() const { return brightness_ == theme::Brightness::kDark; }
  void setDark(bool dark);
  bool reducedMotion() const { return reduced_motion_; }
  void setReducedMotion(bool reduced);
  qreal darkness() const { return darkness_.value_or(dark() ? 1 : 0); }
  void setDarkness(qreal darkness);

  QColor titleText() const;
  QColor subtitleText() const;
  QColor muted() const;
  QColor primary() const;
  QColor surface() const;
  QColor outline() const;
  QColor error() const;
  QColor success() const;
  QColor titleShadow() const;
  QColor tileText() const;
  QColor tileWarningText() const;
  QColor secondaryContainer() const;
  QColor onSecondaryContainer() const;

  // "muted", "red", "amber", "green", "error" or "healthy" in this brightness.
  Q_INVOKABLE QColor tone(const QString& name) const;

 signals:
  void changed();

 private:
  // The colour `pick` gives for each theme, mixed by the darkness.
  QColor Shade(const std::function<theme::Argb(const theme::ThemePalette&)>& pick) const;
  QColor Pick(theme::Argb light, theme::Argb dark) const;

  theme::Brightness brightness_ = theme::Brightness::kLight;
  bool reduced_motion_ = false;
  std::optional<qreal> darkness_;
};

// WCAG contrast ratio of two opaque colours (1 to 21).
double ContrastRatio(QColor a, QColor b);

}  // namespace vantora::ui::home
