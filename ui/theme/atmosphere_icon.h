// The design system's line icons, drawn by name in one colour into the item's square: the
// shell's destinations, the theme button, marks of choices and lists, and the home blocks.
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

 public:
  explicit AtmosphereIcon(QQuickItem* parent = nullptr);

  // The names an icon can have.
  static QStringList Names();

  QString name() const { return name_; }
  QColor color() const { return color_; }
  void setName(const QString& name);
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QString name_;
  QColor color_ = Qt::black;
};

}  // namespace vantora::ui::theme
