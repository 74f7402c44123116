// The window program's session client: the core request transport, the request layers, the
// status poller, the stored subscription, competing-VPN detection and closing, and the
// operations, assembled once and owned together behind the home screen's client interface.
#pragma once

#include <memory>

#include "ui/home/home_session_client.h"
#include "ui/support_screen/feedback_screen_controller.h"

namespace vantora::ui::settings_screen {
class SettingsSessionClient;
}  // namespace vantora::ui::settings_screen

namespace vantora::ui::startup {

// Runs vantora-core beside the program (or VANTORA_CORE_EXECUTABLE) for each request.
std::unique_ptr<home::HomeSessionClient> CreateDesktopSessionClient();

// The settings screen's client over the same session service when `client` is the desktop's
// (CreateDesktopSessionClient); none for any other client.
std::unique_ptr<settings_screen::SettingsSessionClient> CreateDesktopSettingsSession(
    home::HomeSessionClient* client);

// The support bundle asked of the host through the same session service when `client` is the
// desktop's; none for any other client.
support_screen::SupportBundleRequest DesktopSupportBundle(home::HomeSessionClient* client);

}  // namespace vantora::ui::startup
