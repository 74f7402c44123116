#include "ui/shell/keyboard_focus.h"

#include <QKeyEvent>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>

#include "ui/shell/shell_layout.h"

namespace vantora::ui::shell {
namespace {

// The room kept around a control brought into view: its focus ring (2 px outside it, 2 px
// wide) and as much again, so the ring does not touch the edge.
constexpr double kViewMargin = 8;
// The most controls remembered as having lost the keyboard's focus.
constexpr size_t kMaxHeld = 16;

bool ByKeyboard(int reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
         reason == Qt::ShortcutFocusReason;
}

// Only controls say how they got the focus; a page or scope that holds the focus for one of its
// controls does not.
bool IsControl(const QQuickItem* item) {
  return item != nullptr && item->property("focusReason").isValid();
}

bool Shown(const QQuickItem* item) {
  return item != nullptr && item->isVisible() && item->isEnabled();
}

bool LiesIn(const QQuickItem* item, const QQuickItem* ancestor) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    if (at == ancestor) return true;
  }
  return false;
}

// Whether the control that had the keyboard has gone from the user: removed, hidden, or
// switched off with a part of the window around it. One disabled on its own (by the work it
// started) is still there, and gets the keyboard back once enabled again.
bool Gone(const QQuickItem* control) {
  if (control == nullptr || !control->isVisible()) return true;
  const QQuickItem* parent = control->parentItem();
  return !control->isEnabled() && parent != nullptr && !parent->isEnabled();
}

// The first control of `item` in the Tab order (the item itself when it is one), when it can
// take the keyboard; null otherwise.
QQuickItem* FirstControlIn(QQuickItem* item) {
  if (!Shown(item)) return nullptr;
  if (item->activeFocusOnTab() && IsControl(item)) return item;
  QQuickItem* next = item->nextItemInFocusChain(true);
  return next != item && LiesIn(next, item) && Shown(next) ? next : nullptr;
}

// Scrolls `view` along one axis so that [start, start + size) of its content shows.
void ShowAlong(QQuickItem* view, const char* position, double view_size, double content_size,
               const char* origin, const char* before, const char* after, double start, double size,
               double margin) {
  const double at = view->property(position).toDouble();
  const double first = view->property(origin).toDouble() - view->property(before).toDouble();
  const double last = view->property(origin).toDouble() + content_size +
                      view->property(after).toDouble() - view_size;
  const double to = ScrollToShow(at, view_size, start, size, margin, first, last);
  if (to != at) view->setProperty(position, to);
}

}  // namespace

void BringIntoView(QQuickItem* item, double margin) {
  if (item == nullptr) return;
  for (QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem()) {
    if (!at->inherits("QQuickFlickable")) continue;
    auto* content = at->property("contentItem").value<QQuickItem*>();
    if (content == nullptr) continue;
    // Where the item lies in the view's content, as the views inside it have just scrolled.
    const QRectF place = item->mapRectToItem(content, item->boundingRect());
    ShowAlong(at, "contentY", at->height(), at->property("contentHeight").toDouble(), "originY",
              "topMargin", "bottomMargin", place.y(), place.height(), margin);
    ShowAlong(at, "contentX", at->width(), at->property("contentWidth").toDouble(), "originX",
              "leftMargin", "rightMargin", place.x(), place.width(), margin);
  }
}

void KeyboardFocusKeeper::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange && value.window != nullptr) WindowFocusKeeper::For(value.window);
  QQuickItem::itemChange(change, value);
}

WindowFocusKeeper* WindowFocusKeeper::For(QQuickWindow* window) {
  auto* keeper = window->findChild<WindowFocusKeeper*>(QString(), Qt::FindDirectChildrenOnly);
  return keeper != nullptr ? keeper : new WindowFocusKeeper(window);
}

QQuickItem* WindowFocusKeeper::UsedLast(QQuickWindow* window) {
  if (window == nullptr) return nullptr;
  WindowFocusKeeper* keeper = For(window);
  return keeper->last_control_;
}

WindowFocusKeeper::WindowFocusKeeper(QQuickWindow* window) : QObject(window), window_(window) {
  connect(window, &QQuickWindow::activeFocusItemChanged, this, &WindowFocusKeeper::FocusMoved);
  window->installEventFilter(this);
  FocusMoved();
}

bool WindowFocusKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
  // Ctrl+Tab and Alt+Tab mean other things than the next control.
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
  QQuickItem* focus = window_->activeFocusItem();
  if (focus == nullptr || !focus->inherits("QQuickTextEdit")) return false;
  const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
  QQuickItem* to = focus->nextItemInFocusChain(forward);
  if (to != nullptr && to != focus) {
    to->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  }
  key->accept();
  return true;
}

void WindowFocusKeeper::HandOnLater() {
  // Once what replaces the control is in place: the same change may still be building it.
  if (!trail_.empty()) QTimer::singleShot(0, this, [this, trail = trail_] { HandOn(trail); });
}

void WindowFocusKeeper::HandOn(const Trail& trail) {
  // The control is still there, or someone placed the keyboard meanwhile (a dialog, a page).
  if (trail.empty() || !Gone(trail.front().first)) return;
  QQuickItem* now = window_->activeFocusItem();
  if (IsControl(now) && !Gone(now)) return;
  for (size_t i = 1; i < trail.size(); ++i) {
    QQuickItem* part = trail[i].first;
    if (part == nullptr) continue;
    if (Shown(part)) {
      // The child of `part` the control lay in, or where it lay when that is gone too.
      const QList<QQuickItem*> children = part->childItems();
      const QQuickItem* held = trail[i - 1].first;
      qsizetype at = held != nullptr ? children.indexOf(held) : -1;
      if (at < 0) at = std::min<qsizetype>(trail[i - 1].second, children.size());
      // What took the control's place and follows it, else the nearest that stays before it.
      for (qsizetype j = at; j < children.size(); ++j) {
        if (QQuickItem* to = FirstControlIn(children[j])) {
          to->forceActiveFocus(Qt::TabFocusReason);
          return;
        }
      }
      for (qsizetype j = std::min(at, children.size()) - 1; j >= 0; --j) {
        if (QQuickItem* to = FirstControlIn(children[j])) {
          to->forceActiveFocus(Qt::TabFocusReason);
          return;
        }
      }
    }
    // A dialog keeps the keyboard to itself: nothing outside it is searched.
    if (part->inherits("QQuickPopupItem")) return;
  }
}

void WindowFocusKeeper::FocusMoved() {
  QQuickItem* now = window_->activeFocusItem();
  if (now == current_) return;
  std::erase_if(held_, [](const QPointer<QQuickItem>& item) { return item.isNull(); });
  if (current_ != nullptr && current_by_keyboard_ &&
      std::find(held_.begin(), held_.end(), current_) == held_.end()) {
    if (held_.size() == kMaxHeld) held_.erase(held_.begin());
    held_.push_back(current_);
  }
  // The keyboard's control lost it to no control: see whether it went away.
  if (current_by_keyboard_ && !IsControl(now)) HandOnLater();
  QObject::disconnect(hidden_);
  current_ = now;
  current_by_keyboard_ = false;
  // A page or scope that holds the focus for one of its controls is neither shown nor scrolled
  // to.
  if (!IsControl(now)) return;
  const QVariant reason = now->property("focusReason");
  last_control_ = now;
  trail_.clear();
  for (QQuickItem* at = now; at != nullptr; at = at->parentItem()) {
    const QQuickItem* parent = at->parentItem();
    trail_.emplace_back(at, parent != nullptr ? int(parent->childItems().indexOf(at)) : 0);
  }
  if (reason.toInt() == Qt::MouseFocusReason) {
    held_.clear();
    return;
  }
  current_by_keyboard_ = ByKeyboard(reason.toInt());
  // A control hidden with a part of the window around it keeps the focus: watched for that.
  hidden_ = connect(now, &QQuickItem::visibleChanged, this, [this] {
    if (current_ != nullptr && current_by_keyboard_ && !current_->isVisible()) HandOnLater();
  });
  auto held = std::find(held_.begin(), held_.end(), now);
  if (!current_by_keyboard_ && held != held_.end()) {
    held_.erase(held);
    now->setProperty("focusReason", int(Qt::TabFocusReason));
    current_by_keyboard_ = true;
  }
  BringIntoView(now, kViewMargin);
}

}  // namespace vantora::ui::shell
