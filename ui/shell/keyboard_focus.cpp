#include "ui/shell/keyboard_focus.h"

#include <QQuickWindow>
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

// Scrolls `view` along one axis so that [start, start + size) of its content shows.
void ShowAlong(QQuickItem* view, const char* position, double view_size, double content_size,
               const char* origin, const char* before, const char* after, double start,
               double size, double margin) {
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
  FocusMoved();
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
  current_ = now;
  current_by_keyboard_ = false;
  // Only controls say how they got the focus; a page or scope that holds the focus for one of
  // its controls is neither shown nor scrolled to.
  const QVariant reason = now != nullptr ? now->property("focusReason") : QVariant();
  if (!reason.isValid()) return;
  last_control_ = now;
  if (reason.toInt() == Qt::MouseFocusReason) {
    held_.clear();
    return;
  }
  current_by_keyboard_ = ByKeyboard(reason.toInt());
  auto held = std::find(held_.begin(), held_.end(), now);
  if (!current_by_keyboard_ && held != held_.end()) {
    held_.erase(held);
    now->setProperty("focusReason", int(Qt::TabFocusReason));
    current_by_keyboard_ = true;
  }
  BringIntoView(now, kViewMargin);
}

}  // namespace vantora::ui::shell
