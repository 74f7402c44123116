// Keyboard activation of the design system's controls: Enter and Return press a focused button
// as Space does (pressed while the key is held, clicked when it is released), so that either
// key works on every control that holds its focus ring.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace vantora::ui::shell {

class AtmosphereKeyPress : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The button the keys press; its own Space handling does the pressing.
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)

 public:
  explicit AtmosphereKeyPress(QObject* parent = nullptr) : QObject(parent) {}
  ~AtmosphereKeyPress() override;

  QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* target);

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void targetChanged();

 private:
  QPointer<QQuickItem> target_;
};

}  // namespace vantora::ui::shell
