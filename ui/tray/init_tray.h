// Bringing the tray up at start-up: the window prepared, autostart switched on at the first
// start, the controller made, bound to the session client and initialised.
#pragma once

#include <QObject>

#include "ui/autostart/autostart_manager.h"
#include "ui/tray/tray_controller.h"
#include "ui/tray/tray_platform.h"

namespace vantora::ui::tray {

// Autostart switched on at the first start (failures written to the debug output); afterwards
// what the registry holds. Gives whether autostart is on. The start-up decides it before the
// tray, so a desktop without a notification area still starts with the session.
bool FirstRunAutostart(autostart::AutostartManager* autostart);

// Nothing passed is owned; all of it outlives the controller, which `parent` owns. Failures of
// the window and of autostart are written to the debug output and passed over.
TrayController* InitTray(TrayPlatform* platform, autostart::AutostartManager* autostart,
                         home::HomeSessionClient* client, QObject* parent);

}  // namespace vantora::ui::tray
