// The design system's line icons, drawn by name in one colour into the item's square: the
// shell's destinations, the theme button, marks of choices and lists, the home blocks and the
// progress indicator's arc.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>
#include <QStringList>

namespace vantora::ui::theme {

class AtmosphereIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  // The line width in the item's pixels; 0 (the default) draws 2 units of the 24 unit grid.
  Q_PROPERTY(double strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY changed)

 public:
  explicit AtmosphereIcon(QQuickItem* parent = nullptr);

  // The names an icon can have.
  static QStringList Names();

  QString name() const { return name_; }
  QColor color() const { return color_; }
  double strokeWidth() const { return stroke_width_; }
  void setName(const QString& name);
  void setStrokeWidth(double width);
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QString name_;
  QColor color_ = Qt::black;
  double stroke_width_ = 0;
};

}  // namespace vantora::ui::theme
