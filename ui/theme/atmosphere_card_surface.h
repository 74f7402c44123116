// The painted ground of the design system's cards and dialogs: a rounded body in one colour
// with an outline inside its edge. Painted rather than drawn as a plain rounded rectangle, whose
// corners the software renderer blits from a cached nine-part image: under the desktop zoom
// those parts are stretched apart, so the corners turn jagged and seams show where they meet.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>

class QPainter;

namespace vantora::ui::theme {

// Fills `body` with rounded corners and strokes an outline of `outline_width` inside its edge
// (none when the width is 0), antialiased.
void PaintRoundedBody(QPainter& painter, const QRectF& body, qreal radius, const QColor& fill,
                      const QColor& outline, qreal outline_width);

class AtmosphereCardSurface : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color MEMBER color_ WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QColor outlineColor MEMBER outline_color_ WRITE setOutlineColor NOTIFY
                 outlineColorChanged)
  Q_PROPERTY(qreal outlineWidth MEMBER outline_width_ WRITE setOutlineWidth NOTIFY
                 outlineWidthChanged)
  Q_PROPERTY(qreal radius MEMBER radius_ WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit AtmosphereCardSurface(QQuickItem* parent = nullptr);

  void paint(QPainter* painter) override;

  void setColor(const QColor& c) { Set(color_, c, &AtmosphereCardSurface::colorChanged); }
  void setOutlineColor(const QColor& c) {
    Set(outline_color_, c, &AtmosphereCardSurface::outlineColorChanged);
  }
  void setOutlineWidth(qreal w) {
    Set(outline_width_, w, &AtmosphereCardSurface::outlineWidthChanged);
  }
  void setRadius(qreal r) { Set(radius_, r, &AtmosphereCardSurface::radiusChanged); }

 signals:
  // One signal each: a binding of one property may read another (the focus ring's radius
  // follows its outline's width).
  void colorChanged();
  void outlineColorChanged();
  void outlineWidthChanged();
  void radiusChanged();

 private:
  template <typename T>
  void Set(T& field, const T& value, void (AtmosphereCardSurface::*changed)()) {
    if (field == value) return;
    field = value;
    update();
    emit(this->*changed)();
  }

  QColor color_ = Qt::transparent;
  QColor outline_color_ = Qt::transparent;
  qreal outline_width_ = 0;
  qreal radius_ = 0;
};

}  // namespace vantora::ui::theme
