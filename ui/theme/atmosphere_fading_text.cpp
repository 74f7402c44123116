/*
 * Draws one line of text, vertically centred, and fades its end when the item is too narrow. A new
 * text or font is measured again, which updates the implicit size; that measurement and every
 * geometry change then decide whether the fade is needed. paint() relies on that stored decision.
 */
#include "ui/theme/atmosphere_fading_text.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace vantora::ui::theme {

AtmosphereFadingText::AtmosphereFadingText(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void AtmosphereFadingText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  Measure();
}

void AtmosphereFadingText::setFont(const QFont& font) {
  if (font == font_) return;
  font_ = font;
  Measure();
}

void AtmosphereFadingText::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit changed();
  update();
}

void AtmosphereFadingText::Measure() {
  QFontMetricsF metrics(font_);
  text_width_ = metrics.horizontalAdvance(text_);
  setImplicitSize(std::ceil(text_width_), std::ceil(metrics.height()));
  emit changed();
  // Needed even after the implicit size is set: an item with a fixed width gets no geometry change
  // from it.
  UpdateFading();
  update();
}

void AtmosphereFadingText::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
  QQuickPaintedItem::geometryChange(new_geometry, old_geometry);
  UpdateFading();
}

void AtmosphereFadingText::UpdateFading() {
  // Half a pixel of tolerance avoids fading text that all but fits: 100.4 in a width of 100 is
  // drawn plainly.
  bool fading = text_width_ > width() + 0.5;
  if (fading == fading_) return;
  fading_ = fading;
  update();
}

void AtmosphereFadingText::paint(QPainter* painter) {
  if (width() <= 0 || height() <= 0) return;
  painter->setFont(font_);
  QFontMetricsF metrics(font_);
  double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
  if (!fading_) {
    painter->setPen(color_);
    painter->drawText(QPointF(0, baseline), text_);
    return;
  }
  // The end of the visible part fades to nothing.
  double fade = std::min(kFadeWidth, width());
  QLinearGradient gradient(width() - fade, 0, width(), 0);
  // Keeping the text's own colour and dropping only its alpha stops the fade from shifting towards
  // another hue.
  QColor clear = color_;
  clear.setAlpha(0);
  gradient.setColorAt(0, color_);
  gradient.setColorAt(1, clear);
  painter->setPen(QPen(QBrush(gradient), 1));
  painter->setClipRect(QRectF(0, 0, width(), height()));
  painter->drawText(QPointF(0, baseline), text_);
}

}  // namespace vantora::ui::theme
