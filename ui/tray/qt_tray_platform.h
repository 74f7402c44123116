// The tray platform of the window program: Qt's system tray icon with its menu, and the main
// window, whose close button the shell app hands to the tray while prevent-close is set.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>

#include "ui/tray/tray_platform.h"

class QMenu;
class QSystemTrayIcon;

namespace vantora::ui::shell {
class App;
}

namespace vantora::ui::tray {

// Whether the desktop offers a notification area; without one the client keeps its window.
bool SystemTrayAvailable();

class DefaultTrayPlatform : public QObject, public TrayPlatform {
  Q_OBJECT

 public:
  // The app is not owned and outlives the platform. Needs a QApplication.
  explicit DefaultTrayPlatform(shell::App* app, QObject* parent = nullptr);
  ~DefaultTrayPlatform() override;

  // The main window, once the window program has opened it (not owned).
  void SetWindow(QWindow* window) { window_ = window; }

  Status ensureWindowInitialized() override;
  Status setPreventClose(bool prevent) override;
  Result<bool> isPreventClose() override;
  Status showWindow() override;
  Status hideWindow() override;
  Status focusWindow() override;
  Status destroyWindow() override;
  Status setIcon(const QString& asset_path) override;
  Status setToolTip(const QString& text) override;
  Status setContextMenu(const std::vector<TrayMenuItem>& menu) override;
  Status popUpContextMenu() override;
  Status destroyTray() override;
  void addTrayListener(TrayListener* listener) override { tray_listener_ = listener; }
  void removeTrayListener(TrayListener* listener) override;
  void addWindowListener(TrayListener* listener) override { window_listener_ = listener; }
  void removeWindowListener(TrayListener* listener) override;

  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  Status Tray();

  QPointer<QWindow> window_;
  shell::App* app_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  bool prevent_close_ = false;
  TrayListener* tray_listener_ = nullptr;
  TrayListener* window_listener_ = nullptr;
};

}  // namespace vantora::ui::tray
