// Test support: the desktop's side of status notifier items on a test bus. It serves the
// watcher with a host registered, so a program's QSystemTrayIcon shows its item here, and reads
// back what the item shows (tooltip, icon, menu) and triggers its menu entries.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace vantora::testing::xdisplay {

class TrayHost {
 public:
  struct Item {
    QString service;  // the item's bus name
    QString path;     // its object
  };
  struct MenuEntry {
    int id = 0;
    QString label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
  };

  // Serves org.kde.StatusNotifierWatcher on `bus`; serving() says whether the name was taken.
  explicit TrayHost(QDBusConnection bus);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool serving() const { return serving_; }
  // The items registered so far, in order (an item that left the bus included).
  const std::vector<Item>& items() const;

  // The tooltip's title, as a tray shows it on hover.
  std::optional<QString> ToolTip(const Item& item) const;
  // The icon's pixels (every size the item offers, one after another).
  std::optional<QByteArray> IconPixels(const Item& item) const;
  // The item's menu, top level, in order.
  std::optional<std::vector<MenuEntry>> Menu(const Item& item) const;
  // Triggers a menu entry as a click on it in the tray's menu would.
  bool Activate(const Item& item, int entry_id) const;

 private:
  class Watcher;

  // The object of the item's dbusmenu.
  std::optional<QString> MenuPath(const Item& item) const;

  QDBusConnection bus_;
  std::unique_ptr<Watcher> watcher_;
  bool serving_ = false;
};

}  // namespace vantora::testing::xdisplay
