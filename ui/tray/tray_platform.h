// What the tray controller needs of the notification area and the main window. The window
// program gives the Qt implementation; tests give a recording one.
#pragma once

#include <QString>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "ui/tray/vpn_tray_state.h"

namespace vantora::ui::tray {

// The events the platform delivers on the UI thread.
class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayIconMouseDown() = 0;
  virtual void onTrayIconRightMouseDown() = 0;
  virtual void onTrayMenuItemClick(const QString& key) = 0;
  // The user closed the main window while prevent-close is set.
  virtual void onWindowClose() = 0;
};

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  virtual Status ensureWindowInitialized() = 0;
  // When set, closing the window raises onWindowClose instead of closing it.
  virtual Status setPreventClose(bool prevent) = 0;
  virtual Result<bool> isPreventClose() = 0;
  virtual Status showWindow() = 0;
  virtual Status hideWindow() = 0;
  virtual Status focusWindow() = 0;
  // Ends the window program.
  virtual Status destroyWindow() = 0;
  virtual Status setIcon(const QString& asset_path) = 0;
  virtual Status setToolTip(const QString& text) = 0;
  virtual Status setContextMenu(const std::vector<TrayMenuItem>& menu) = 0;
  virtual Status popUpContextMenu() = 0;
  virtual Status destroyTray() = 0;
  virtual void addTrayListener(TrayListener* listener) = 0;
  virtual void removeTrayListener(TrayListener* listener) = 0;
  virtual void addWindowListener(TrayListener* listener) = 0;
  virtual void removeWindowListener(TrayListener* listener) = 0;
};

}  // namespace vantora::ui::tray
