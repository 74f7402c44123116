#include "ui/shell/control_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace vantora::ui::shell {
namespace {

bool IsEnter(const QKeyEvent& event) {
  return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

}  // namespace

AtmosphereKeyPress::~AtmosphereKeyPress() {
  if (target_) target_->removeEventFilter(this);
}

void AtmosphereKeyPress::setTarget(QQuickItem* target) {
  if (target == target_) return;
  if (target_) target_->removeEventFilter(this);
  target_ = target;
  if (target_) target_->installEventFilter(this);
  emit targetChanged();
}

bool AtmosphereKeyPress::eventFilter(QObject* watched, QEvent* event) {
  if (watched != target_ ||
      (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
    return false;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (!IsEnter(*key)) return false;
  // Only a plain Enter: with Ctrl, Alt or Shift held the key means something else. The keypad's
  // own flag is not a modifier the user holds.
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                  key->isAutoRepeat(), key->count());
  QCoreApplication::sendEvent(target_, &space);
  event->setAccepted(space.isAccepted());
  return space.isAccepted();
}

}  // namespace vantora::ui::shell
