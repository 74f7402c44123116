// The home views' colours and text sizes for light or dark, taken from the application theme and
// the design system's fixed values, and the title fitting of the big status words. The type
// scale lives here until the theme exposes one; the views read sizes only from this object.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QString>

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::home {

// The type scale of the home, in logical pixels.
struct HomeTypeScale {
  static constexpr double kPanelTitleWide = 60;    // large headline in a wide panel
  static constexpr double kPanelTitleNarrow = 44;  // … in a narrow panel
  static constexpr double kHeadingOutside = 28;    // status heading outside a panel
  static constexpr double kCardTitleOutside = 30;  // subscription card outside a panel
  static constexpr double kSubtitle = 16;          // medium body, status subtitle
  static constexpr double kButtonLabel = 16;       // medium title, the connect control
  static constexpr double kBody = 15;              // card status lines
  static constexpr double kLabel = 14;             // tile, ping badge, secondary buttons
  static constexpr double kSmall = 13;             // notices and errors
  static constexpr double kIcon = 18;              // glyph marks such as the tile's chevron
};

class HomeStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY changed)
  // Colours.
  Q_PROPERTY(QColor ground READ ground NOTIFY changed)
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
  // Sizes.
  Q_PROPERTY(double panelTitleWide READ panelTitleWide CONSTANT)
  Q_PROPERTY(double panelTitleNarrow READ panelTitleNarrow CONSTANT)
  Q_PROPERTY(double headingOutside READ headingOutside CONSTANT)
  Q_PROPERTY(double cardTitleOutside READ cardTitleOutside CONSTANT)
  Q_PROPERTY(double subtitleSize READ subtitleSize CONSTANT)
  Q_PROPERTY(double buttonLabelSize READ buttonLabelSize CONSTANT)
  Q_PROPERTY(double bodySize READ bodySize CONSTANT)
  Q_PROPERTY(double labelSize READ labelSize CONSTANT)
  Q_PROPERTY(double smallSize READ smallSize CONSTANT)
  Q_PROPERTY(double iconSize READ iconSize CONSTANT)

 public:
  explicit HomeStyle(QObject* parent = nullptr);

  bool dark() const { return brightness_ == theme::Brightness::kDark; }
  void setDark(bool dark);
  bool reducedMotion() const { return reduced_motion_; }
  void setReducedMotion(bool reduced);
  QString fontFamily() const { return font_family_; }
  void setFontFamily(const QString& family);

  QColor ground() const;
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

  double panelTitleWide() const { return HomeTypeScale::kPanelTitleWide; }
  double panelTitleNarrow() const { return HomeTypeScale::kPanelTitleNarrow; }
  double headingOutside() const { return HomeTypeScale::kHeadingOutside; }
  double cardTitleOutside() const { return HomeTypeScale::kCardTitleOutside; }
  double subtitleSize() const { return HomeTypeScale::kSubtitle; }
  double buttonLabelSize() const { return HomeTypeScale::kButtonLabel; }
  double bodySize() const { return HomeTypeScale::kBody; }
  double labelSize() const { return HomeTypeScale::kLabel; }
  double smallSize() const { return HomeTypeScale::kSmall; }
  double iconSize() const { return HomeTypeScale::kIcon; }

  // "muted", "red", "amber", "green", "error" or "healthy" in this brightness.
  Q_INVOKABLE QColor tone(const QString& name) const;
  // The connect control's colours: `role` is "content" or "base".
  Q_INVOKABLE QColor connectColor(const QString& role, bool healthy, bool enabled) const;
  // The size at which the longest word of `text` fits `maxWidth` in this font family.
  Q_INVOKABLE double fitTitleSize(const QString& text, double pixelSize, int weight,
                                  double letterSpacing, double maxWidth) const;

 signals:
  void changed();

 private:
  const theme::ThemePalette& Palette() const { return theme::ReredavTheme(brightness_); }
  QColor Pick(theme::Argb light, theme::Argb dark) const;

  theme::Brightness brightness_ = theme::Brightness::kLight;
  bool reduced_motion_ = false;
  QString font_family_;
};

// WCAG contrast ratio of two opaque colours (1 to 21).
double ContrastRatio(QColor a, QColor b);

}  // namespace vantora::ui::home
