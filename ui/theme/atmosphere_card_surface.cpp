/*
 * Paints a rounded, filled and optionally outlined body, through a function that the card item
 * here and the button surface share.
 */
#include "ui/theme/atmosphere_card_surface.h"

#include <QPainter>
#include <algorithm>

namespace vantora::ui::theme {

void PaintRoundedBody(QPainter& painter, const QRectF& body, qreal radius, const QColor& fill,
                      const QColor& outline, qreal outline_width) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(body, radius, radius);
  // A pen of width 0 would still draw a hairline in Qt, so no outline means returning here.
  if (outline_width <= 0) return;
  // A stroke is centred on its path, so the path moves in by half the width: radius 12 with a 2 px
  // outline gives a path of radius 11, whose outer edge meets the fill's.
  const qreal half = outline_width / 2;
  painter.setPen(QPen(outline, outline_width));
  painter.setBrush(Qt::NoBrush);
  const qreal inner = std::max<qreal>(0, radius - half);
  painter.drawRoundedRect(body.adjusted(half, half, -half, -half), inner, inner);
}

AtmosphereCardSurface::AtmosphereCardSurface(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void AtmosphereCardSurface::paint(QPainter* painter) {
  const QRectF body(0, 0, width(), height());
  if (body.isEmpty()) return;
  PaintRoundedBody(*painter, body, radius_, color_, outline_color_, outline_width_);
}

}  // namespace vantora::ui::theme
