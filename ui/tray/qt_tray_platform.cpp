#include "ui/tray/qt_tray_platform.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ui/shell/app.h"

namespace vantora::ui::tray {
namespace {

// The icons lie in the library's resources under their asset paths.
constexpr char kAssetRoot[] = ":/vantora/tray/";

Status NoWindow() { return Error::WithText("tray_no_window", "the main window is gone"); }

}  // namespace

bool SystemTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

DefaultTrayPlatform::DefaultTrayPlatform(shell::App* app, QObject* parent)
    : QObject(parent), app_(app) {}

DefaultTrayPlatform::~DefaultTrayPlatform() {
  if (app_ != nullptr) app_->SetCloseHandler(nullptr);
}

Status DefaultTrayPlatform::ensureWindowInitialized() {
  // The app asks the tray whether a close keeps the program; the answer is prevent-close.
  app_->SetCloseHandler([this] {
    if (!prevent_close_) return false;
    if (window_listener_ != nullptr) window_listener_->onWindowClose();
    return true;
  });
  return OkStatus();
}

Status DefaultTrayPlatform::setPreventClose(bool prevent) {
  prevent_close_ = prevent;
  return OkStatus();
}

Result<bool> DefaultTrayPlatform::isPreventClose() { return prevent_close_; }

Status DefaultTrayPlatform::showWindow() {
  if (!window_) return NoWindow();
  window_->show();
  window_->raise();
  return OkStatus();
}

Status DefaultTrayPlatform::hideWindow() {
  if (!window_) return NoWindow();
  window_->hide();
  return OkStatus();
}

Status DefaultTrayPlatform::focusWindow() {
  if (!window_) return NoWindow();
  window_->requestActivate();
  return OkStatus();
}

Status DefaultTrayPlatform::destroyWindow() {
  if (window_) window_->close();
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
  return OkStatus();
}

Status DefaultTrayPlatform::Tray() {
  if (icon_) return OkStatus();
  if (!SystemTrayAvailable()) {
    return Error::WithText("tray_unavailable", "the desktop has no notification area");
  }
  icon_ = std::make_unique<QSystemTrayIcon>();
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (tray_listener_ == nullptr) return;
            if (reason == QSystemTrayIcon::Trigger) tray_listener_->onTrayIconMouseDown();
            if (reason == QSystemTrayIcon::Context) tray_listener_->onTrayIconRightMouseDown();
          });
  // Shown once it has an icon (see setIcon): an item shown without one is an empty slot in the
  // notification area.
  return OkStatus();
}

Status DefaultTrayPlatform::setIcon(const QString& asset_path) {
  if (Status ready = Tray(); !ready) return ready;
  QIcon icon(kAssetRoot + asset_path);
  if (icon.isNull()) return Error::WithText("tray_icon_missing", asset_path.toStdString());
  icon_->setIcon(icon);
  if (!icon_->isVisible()) icon_->show();
  return OkStatus();
}

Status DefaultTrayPlatform::setToolTip(const QString& text) {
  if (Status ready = Tray(); !ready) return ready;
  icon_->setToolTip(text);
  return OkStatus();
}

Status DefaultTrayPlatform::setContextMenu(const std::vector<TrayMenuItem>& items) {
  if (Status ready = Tray(); !ready) return ready;
  auto menu = std::make_unique<QMenu>();
  for (const TrayMenuItem& item : items) {
    if (item.kind == TrayMenuItem::Kind::kSeparator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(item.label);
    action->setObjectName(item.key);
    action->setEnabled(item.enabled);
    if (item.kind == TrayMenuItem::Kind::kCheckbox) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    const QString key = item.key;
    connect(action, &QAction::triggered, this, [this, key] {
      if (tray_listener_ != nullptr) tray_listener_->onTrayMenuItemClick(key);
    });
  }
  icon_->setContextMenu(menu.get());
  // The old menu may be the one whose click runs now; it goes once the event loop is back.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  return OkStatus();
}

Status DefaultTrayPlatform::popUpContextMenu() {
  // The icon owns the menu and opens it itself on a right click where the desktop lets it;
  // elsewhere it opens here.
  if (!menu_) return Error::WithText("tray_no_menu", "the tray has no menu yet");
  if (!menu_->isVisible()) menu_->popup(QCursor::pos());
  return OkStatus();
}

Status DefaultTrayPlatform::destroyTray() {
  if (icon_) icon_->hide();
  icon_.reset();
  if (menu_) menu_.release()->deleteLater();
  return OkStatus();
}

void DefaultTrayPlatform::removeTrayListener(TrayListener* listener) {
  if (tray_listener_ == listener) tray_listener_ = nullptr;
}

void DefaultTrayPlatform::removeWindowListener(TrayListener* listener) {
  if (window_listener_ == listener) window_listener_ = nullptr;
}

}  // namespace vantora::ui::tray
