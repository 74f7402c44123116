// The settings screen's session client in the window program: the host's strict mode read
// through the session client's request path, the published status of its poller, and the
// session operations' strict mode, auto-connect and reconnect.
#pragma once

#include "ui/settings_screen/settings_screen_ports.h"

namespace vantora::ui::vuru {
class VuruSessionOperations;
class VuruStatusPoller;
class VuruVpnServiceIpc;
}  // namespace vantora::ui::vuru

namespace vantora::ui::settings_screen {

class VuruSettingsSession : public SettingsSessionClient {
 public:
  // Nothing is owned; everything outlives the client.
  VuruSettingsSession(vuru::VuruVpnServiceIpc* ipc, vuru::VuruStatusPoller* poller,
                      vuru::VuruSessionOperations* operations);

  vuru::VuruVpnStatus getStatus() const override;
  void getStrictMode(std::function<void(std::optional<bool>)> done) override;
  void setStrictMode(bool value, HostDone done) override;
  void setAutoConnect(bool value, HostDone done) override;
  void reconnect(const settings::ClientSettings& settings, HostDone done) override;

 private:
  vuru::VuruVpnServiceIpc* ipc_;
  vuru::VuruStatusPoller* poller_;
  vuru::VuruSessionOperations* operations_;
};

}  // namespace vantora::ui::settings_screen
