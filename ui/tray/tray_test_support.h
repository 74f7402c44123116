// Test support for the tray: a platform that records every call in order, fails the calls a
// test names, and delivers events the way the window program does.
#pragma once

#include <QString>
#include <set>
#include <string>
#include <vector>

#include "ui/tray/tray_platform.h"

namespace vantora::ui::tray::testing {

// Stands in for the notification area and the main window by keeping their state in public fields
// that a test reads or sets directly. The platform operations go through Call, which logs the
// attempt and decides whether it succeeds, and a field changes only after success, so a failed
// call leaves a log entry and the old state. Click and CloseWindow play the user's side: they look
// at that state and call the registered listener before they return. Listeners are borrowed
// pointers, one slot of each kind, so a listener must be removed before it is destroyed.
class RecordingTrayPlatform : public TrayPlatform {
 public:
  Status ensureWindowInitialized() override { return Call("ensureWindowInitialized"); }
  Status setPreventClose(bool prevent) override {
    // The argument is part of the logged text, so a test can tell the two calls apart.
    Status done = Call(prevent ? "setPreventClose true" : "setPreventClose false");
    if (done) prevent_close = prevent;
    return done;
  }
  Result<bool> isPreventClose() override {
    if (Status done = Call("isPreventClose"); !done) return std::unexpected(done.error());
    return prevent_close;
  }
  Status showWindow() override { return Visible(true, "showWindow"); }
  Status hideWindow() override { return Visible(false, "hideWindow"); }
  Status focusWindow() override { return Call("focusWindow"); }
  Status destroyWindow() override { return Call("destroyWindow"); }
  Status setIcon(const QString& asset_path) override {
    Status done = Call("setIcon");
    if (done) icon = asset_path;
    return done;
  }
  Status setToolTip(const QString& text) override {
    Status done = Call("setToolTip");
    if (done) tooltip = text;
    return done;
  }
  Status setContextMenu(const std::vector<TrayMenuItem>& items) override {
    Status done = Call("setContextMenu");
    if (done) menu = items;
    return done;
  }
  Status popUpContextMenu() override { return Call("popUpContextMenu"); }
  Status destroyTray() override {
    Status done = Call("destroyTray");
    if (done) tray_present = false;
    return done;
  }
  void addTrayListener(TrayListener* l) override { tray_listener = l; }
  void removeTrayListener(TrayListener* l) override {
    // Only the current holder is cleared: after B has replaced A, a late removal of A leaves B
    // registered.
    if (tray_listener == l) tray_listener = nullptr;
  }
  void addWindowListener(TrayListener* l) override { window_listener = l; }
  void removeWindowListener(TrayListener* l) override {
    if (window_listener == l) window_listener = nullptr;
  }

  // The menu item with `key`, or null.
  const TrayMenuItem* Item(const QString& key) const {
    // The result points into `menu`, so it goes stale when the next successful setContextMenu
    // replaces the list.
    for (const TrayMenuItem& item : menu) {
      if (item.key == key) return &item;
    }
    return nullptr;
  }
  // A click as the platform delivers it: only enabled items reach the listener.
  void Click(const QString& key) {
    const TrayMenuItem* item = Item(key);
    if (item != nullptr && item->enabled && tray_listener != nullptr) {
      tray_listener->onTrayMenuItemClick(key);
    }
  }
  // The window's close button: the listener while prevent-close holds, else the window goes.
  void CloseWindow() {
    if (prevent_close && window_listener != nullptr) {
      window_listener->onWindowClose();
    } else {
      window_visible = false;
      // Logged directly, not through Call, so `failing` has no say in it.
      calls.push_back("window closed");
    }
  }

  std::vector<std::string> calls;
  // Operation names without arguments: "setPreventClose" fails the call for both true and false.
  std::set<std::string> failing;
  bool prevent_close = false;
  bool window_visible = true;
  bool tray_present = true;
  QString icon;
  QString tooltip;
  std::vector<TrayMenuItem> menu;
  TrayListener* tray_listener = nullptr;
  TrayListener* window_listener = nullptr;

 private:
  Status Call(std::string name) {
    // "setPreventClose true" gives "setPreventClose"; a name without a space gives npos, and
    // substr then takes it whole. This must come before the move below empties `name`.
    std::string op = name.substr(0, name.find(' '));
    // Logged before the failure check, so attempts that fail keep their place in the order too.
    calls.push_back(std::move(name));
    if (failing.contains(op)) return Error::WithText("platform_failed", op + " failed");
    return OkStatus();
  }
  Status Visible(bool visible, const char* name) {
    Status done = Call(name);
    if (done) window_visible = visible;
    return done;
  }
};

}  // namespace vantora::ui::tray::testing
