// The keyboard's focus in a window, kept the same way for every page, page pushed over the
// window and dialog: one `KeyboardFocusKeeper` anywhere in a window (the shell holds one) keeps
// it for the whole window.
//
// - The control that gets the focus is brought into view: each scrolling area around it (every
//   Flickable, inner first) scrolls the least that shows the control with its focus ring whole.
//   A click is not followed: what the mouse reached shows already, and moving it under the
//   pointer would turn the click into a drag.
// - The focus ring shows when the focus came from the keyboard. A control that lost the focus
//   while its ring showed (to a dialog it opened, or because it was disabled while the work it
//   started ran) and gets the focus back for no input's sake (the dialog closing, the control
//   enabled again, the window activated again) gets it back as the keyboard's, its ring showing.
//   A click on any control ends that for every control: the user has taken the mouse.
// - A control that had the keyboard and went away (hidden, removed, or on a part of the window
//   that was switched off, such as a destination no longer shown) hands the keyboard on, with
//   its ring: to the first control of what took its place (the first control that now follows
//   it in its nearest part still shown), else to the nearest control that stays before it. So
//   the keyboard goes with the user instead of falling back to the window, whose next Tab would
//   start over at its header. A control disabled by its own work keeps its claim (above).
// - Tab and Shift+Tab in a multi-line text field move to the next and the previous control, as
//   everywhere else: the keys never type a tab character, so no field keeps the keyboard.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>
#include <utility>
#include <vector>

namespace vantora::ui::shell {

// Keeps the focus of the window it is shown in (see above); it draws nothing.
class KeyboardFocusKeeper : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit KeyboardFocusKeeper(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
};

// The window's one keeper of its focus, made by the first `KeyboardFocusKeeper` shown in it and
// owned by the window.
class WindowFocusKeeper : public QObject {
  Q_OBJECT

 public:
  // The window's keeper, made when it has none.
  static WindowFocusKeeper* For(QQuickWindow* window);
  // The control that has the focus, or the one that had it last when none has (a control the
  // work it started has disabled); null when there is none or it has gone.
  static QQuickItem* UsedLast(QQuickWindow* window);

 private:
  // Where a control lay when it got the keyboard: the control and each item above it, nearest
  // first, with the place each had among its parent's children.
  using Trail = std::vector<std::pair<QPointer<QQuickItem>, int>>;

  explicit WindowFocusKeeper(QQuickWindow* window);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void FocusMoved();
  // Once the window has taken in what replaced the control of `trail` that lost the keyboard
  // (or was hidden with it): hands the keyboard on when that control has gone (see above).
  void HandOnLater();
  void HandOn(const Trail& trail);

  QQuickWindow* window_;
  // The item that had the focus, and whether it had it from the keyboard.
  QPointer<QQuickItem> current_;
  bool current_by_keyboard_ = false;
  QPointer<QQuickItem> last_control_;
  Trail trail_;  // of the control that has the keyboard, or had it last
  QMetaObject::Connection hidden_;  // to the visibility of the keyboard's control
  // Controls that lost the focus while it was the keyboard's.
  std::vector<QPointer<QQuickItem>> held_;
};

// Scrolls every Flickable around `item` the least that shows the item with `margin` around it.
void BringIntoView(QQuickItem* item, double margin);

}  // namespace vantora::ui::shell
