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
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>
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
  explicit WindowFocusKeeper(QQuickWindow* window);
  void FocusMoved();

  QQuickWindow* window_;
  // The item that had the focus, and whether it had it from the keyboard.
  QPointer<QQuickItem> current_;
  bool current_by_keyboard_ = false;
  QPointer<QQuickItem> last_control_;
  // Controls that lost the focus while it was the keyboard's.
  std::vector<QPointer<QQuickItem>> held_;
};

// Scrolls every Flickable around `item` the least that shows the item with `margin` around it.
void BringIntoView(QQuickItem* item, double margin);

}  // namespace vantora::ui::shell
