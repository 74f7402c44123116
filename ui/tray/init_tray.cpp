/*
 * Settles autostart and builds the tray controller, carrying on after a failed window or autostart
 * step.
 */
#include "ui/tray/init_tray.h"

#include <QDebug>

namespace vantora::ui::tray {

bool FirstRunAutostart(autostart::AutostartManager* autostart) {
  // Configured but not enabled means autostart was switched off, and it stays off; `enable` runs
  // when neither holds.
  if (autostart->isConfigured() || autostart->isEnabled()) return autostart->isEnabled();
  if (Status enabled = autostart->enable(); !enabled) {
    qDebug().noquote() << QStringLiteral("Failed to initialize autostart: ") +
                              QString::fromStdString(enabled.error().Text());
    // Asked again after the failure, so the caller gets the manager's state and not a guess.
    return autostart->isEnabled();
  }
  return true;
}

TrayController* InitTray(TrayPlatform* platform, autostart::AutostartManager* autostart,
                         home::HomeSessionClient* client, QObject* parent) {
  if (Status ready = platform->ensureWindowInitialized(); !ready) {
    qDebug().noquote() << QStringLiteral("ensureWindowInitialized failed: ") +
                              QString::fromStdString(ready.error().Text());
  }
  bool enabled = FirstRunAutostart(autostart);
  auto* controller =
      new TrayController(platform, autostart, VpnTrayState::kDisconnected, enabled, {}, parent);
  controller->bindVpnService(client);
  controller->initialize();
  return controller;
}

}  // namespace vantora::ui::tray
