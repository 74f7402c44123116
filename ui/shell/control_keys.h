// Keyboard activation of the design system's controls: Enter and Return press a focused button
// as Space does (pressed while the key is held, clicked when it is released), so that either
// key works on every control that holds its focus ring. And the fence that keeps the keyboard on
// a page pushed over the window, as a dialog keeps it.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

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

// While `active`, Tab and Backtab in the window of `target` go round the controls of `target`
// alone: from its last control Tab comes back to its first, from its first Backtab goes to its
// last, and from anywhere outside it either key brings the keyboard into it. A popup (a dialog
// the page opened) keeps its own Tab order. Nothing else of the window is reached by the keys,
// however much of it lies under `target`.
class AtmosphereTabFence : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

 public:
  explicit AtmosphereTabFence(QObject* parent = nullptr) : QObject(parent) {}
  ~AtmosphereTabFence() override;

  QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* target);
  bool active() const { return active_; }
  void setActive(bool active);

  // Gives the keyboard to the first control of the target's Tab order, as Tab would, so that it
  // shows its focus ring; false when the target has none that can take it.
  Q_INVOKABLE bool focusFirst();

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void targetChanged();
  void activeChanged();

 private:
  // Watches the window the target is shown in, while active.
  void Watch();
  // The control of the target that Tab (`forward`) or Backtab reaches from `from`; null when
  // the target has none.
  QQuickItem* Next(QQuickItem* from, bool forward) const;

  QPointer<QQuickItem> target_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection window_changed_;
  bool active_ = false;
};

}  // namespace vantora::ui::shell
