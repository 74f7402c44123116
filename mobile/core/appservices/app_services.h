// The mobile VPN controller's ties to the UI's own services: the process's crash report service
// (which follows the user's settings from the controller's start on, and files the controller's
// connection errors) and the client settings a connection reads.
#pragma once

#include "mobile/core/controller.h"

namespace vantora::ui::settings {
class ClientSettings;
class SettingsService;
}  // namespace vantora::ui::settings

namespace vantora::ui::support {
class CrashReportService;
}

namespace vantora::mobile {

// Sets the controller's crash report hooks to `reports` (none: the process's service): at the
// controller's start the service takes `settings` as the settings it follows, and each
// connection error becomes a report with its code, message, platform and subscription id. Both
// run on the service's thread, in the order they were made, whichever thread the controller's
// action runs on. `settings` and `reports` outlive the controller.
void UseCrashReportService(MobileVpnControllerOptions& options, ui::settings::SettingsService* settings,
                           ui::support::CrashReportService* reports = nullptr);

// What a connection reads of the user's settings.
MobileConnectSettings ConnectSettingsOf(const ui::settings::ClientSettings& settings);

}  // namespace vantora::mobile
