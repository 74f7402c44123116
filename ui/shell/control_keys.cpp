#include "ui/shell/control_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace vantora::ui::shell {
namespace {

bool IsEnter(const QKeyEvent& event) {
  return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

bool Inside(const QQuickItem* item, const QQuickItem* ancestor) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    if (at == ancestor) return true;
  }
  return false;
}

bool InPopup(const QQuickItem* item) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    if (at->inherits("QQuickPopupItem")) return true;
  }
  return false;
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

AtmosphereTabFence::~AtmosphereTabFence() {
  if (window_) window_->removeEventFilter(this);
}

void AtmosphereTabFence::setTarget(QQuickItem* target) {
  if (target == target_) return;
  QObject::disconnect(window_changed_);
  target_ = target;
  if (target_) {
    window_changed_ = connect(target_, &QQuickItem::windowChanged, this, [this] { Watch(); });
  }
  Watch();
  emit targetChanged();
}

void AtmosphereTabFence::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  Watch();
  emit activeChanged();
}

void AtmosphereTabFence::Watch() {
  QQuickWindow* window = active_ && target_ ? target_->window() : nullptr;
  if (window == window_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

QQuickItem* AtmosphereTabFence::Next(QQuickItem* from, bool forward) const {
  // The window's Tab order is one ring through all its controls: follow it from `from` until it
  // reaches one of the target's, at most once round.
  // The ring is bounded by the window's items; the cap only guards against a chain that never
  // comes round.
  constexpr int kMostSteps = 100000;
  QQuickItem* first = nullptr;
  int steps = 0;
  for (QQuickItem* at = from->nextItemInFocusChain(forward);
       at != nullptr && at != first && steps < kMostSteps;
       at = at->nextItemInFocusChain(forward), ++steps) {
    if (first == nullptr) first = at;
    if (at != target_ && Inside(at, target_) && at->isVisible() && at->isEnabled()) return at;
    if (at == from) break;
  }
  return nullptr;
}

bool AtmosphereTabFence::focusFirst() {
  if (!target_ || target_->window() == nullptr) return false;
  QQuickItem* first = Next(target_, true);
  if (first == nullptr) return false;
  first->forceActiveFocus(Qt::TabFocusReason);
  return true;
}

bool AtmosphereTabFence::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::KeyPress || !active_ || !target_) {
    return false;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
  // Ctrl+Tab and Alt+Tab mean other things than the next control.
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
  QQuickItem* focus = window_->activeFocusItem();
  if (focus != nullptr && InPopup(focus)) return false;
  const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
  const bool inside = focus != nullptr && focus != target_ && Inside(focus, target_);
  // From outside, Tab comes in at the first control and Backtab at the last: the ring is
  // entered from the target itself.
  QQuickItem* to = Next(inside ? focus : target_.data(), forward);
  if (to != nullptr && to != focus) {
    to->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  }
  key->accept();
  return true;
}

}  // namespace vantora::ui::shell
