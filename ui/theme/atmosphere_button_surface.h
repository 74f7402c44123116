// The painted background of the design system's filled and outlined buttons and of the big
// connect button: colours, outline, shadow and the press sink, animated between states.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

#include "ui/theme/reredav_theme.h"

namespace vantora::ui::theme {

struct SurfaceOptions {
  bool filled = false;
  bool disconnect = false;
  bool highlighted = false;  // drawn as if hovered
  bool reduced_motion = false;
};

struct SurfaceLook {
  Argb fill;
  Argb content;  // text and icons drawn on the surface
  double radius;
  Argb outline;
  double outline_width;
  Argb shadow;  // transparent for none; offset 2 px down, blur 2 px
  double press_offset;
};

// The surface colour at 32 % opacity: the connect button while the tunnel is up and healthy.
Argb AtmosphereDisconnectFill(const ColorScheme& scheme);

// The look the surface settles on for these states.
SurfaceLook ComputeSurfaceLook(Brightness brightness, const SurfaceOptions& options,
                               const InteractionStates& states);

// How long the change into a state takes: 65 ms into a press, 150 ms otherwise, 0 with reduced
// motion.
int SurfaceAnimationMs(bool pressed, bool reduced_motion);

class AtmosphereButtonSurface : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool filled MEMBER filled_ WRITE setFilled NOTIFY lookChanged)
  Q_PROPERTY(bool disconnect MEMBER disconnect_ WRITE setDisconnect NOTIFY lookChanged)
  Q_PROPERTY(bool highlighted MEMBER highlighted_ WRITE setHighlighted NOTIFY lookChanged)
  Q_PROPERTY(bool pressed MEMBER pressed_ WRITE setPressed NOTIFY lookChanged)
  Q_PROPERTY(bool hovered MEMBER hovered_ WRITE setHovered NOTIFY lookChanged)
  Q_PROPERTY(bool focused MEMBER focused_ WRITE setFocused NOTIFY lookChanged)
  Q_PROPERTY(bool disabled MEMBER disabled_ WRITE setDisabled NOTIFY lookChanged)
  Q_PROPERTY(bool dark MEMBER dark_ WRITE setDark NOTIFY lookChanged)
  Q_PROPERTY(bool reducedMotion MEMBER reduced_motion_ WRITE setReducedMotion NOTIFY lookChanged)
  // Corners of this radius instead of the look's own; negative keeps the look's.
  Q_PROPERTY(qreal cornerRadius MEMBER corner_radius_ WRITE setCornerRadius NOTIFY lookChanged)
  Q_PROPERTY(QColor contentColor READ contentColor NOTIFY lookChanged)
  Q_PROPERTY(qreal pressOffset READ pressOffset NOTIFY frameChanged)
  // Room below the body for the shadow: the item extends this far below the button.
  Q_PROPERTY(qreal shadowMargin READ shadowMargin CONSTANT)

 public:
  explicit AtmosphereButtonSurface(QQuickItem* parent = nullptr);

  void paint(QPainter* painter) override;
  // The look its properties give is shown at once: only later changes are animated.
  void componentComplete() override;

  void setFilled(bool v) { Set(filled_, v); }
  void setDisconnect(bool v) { Set(disconnect_, v); }
  void setHighlighted(bool v) { Set(highlighted_, v); }
  void setPressed(bool v) { Set(pressed_, v); }
  void setHovered(bool v) { Set(hovered_, v); }
  void setFocused(bool v) { Set(focused_, v); }
  void setDisabled(bool v) { Set(disabled_, v); }
  void setDark(bool v) { Set(dark_, v); }
  void setReducedMotion(bool v) { Set(reduced_motion_, v); }
  void setCornerRadius(qreal radius);

  QColor contentColor() const;
  qreal pressOffset() const { return shown_.press_offset; }
  static constexpr qreal shadowMargin() { return 4; }
  // The look being drawn now (between two looks while animating).
  const SurfaceLook& shownLook() const { return shown_; }

 signals:
  void lookChanged();
  void frameChanged();

 private:
  void Set(bool& field, bool value);
  SurfaceLook Target() const;
  void Retarget();

  bool filled_ = false;
  bool disconnect_ = false;
  bool highlighted_ = false;
  bool pressed_ = false;
  bool hovered_ = false;
  bool focused_ = false;
  bool disabled_ = false;
  bool dark_ = false;
  bool reduced_motion_ = false;
  qreal corner_radius_ = -1;

  SurfaceLook from_{};
  SurfaceLook to_{};
  SurfaceLook shown_{};
  QVariantAnimation animation_;
};

}  // namespace vantora::ui::theme
