// One line of text that fades out at its end instead of wrapping or being cut, when the width
// given to it is less than the text needs (the wordmark in a narrow header).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>

namespace vantora::ui::theme {

class AtmosphereFadingText : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  // The fade covers this much of the end, at most.
  static constexpr double kFadeWidth = 24;

  explicit AtmosphereFadingText(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  QFont font() const { return font_; }
  QColor color() const { return color_; }
  // True while the text is wider than the item and its end fades.
  bool fading() const { return fading_; }
  void setText(const QString& text);
  void setFont(const QFont& font);
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 protected:
  void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

 private:
  void Measure();
  void UpdateFading();

  QString text_;
  QFont font_;
  QColor color_ = Qt::black;
  double text_width_ = 0;
  bool fading_ = false;
};

}  // namespace vantora::ui::theme
