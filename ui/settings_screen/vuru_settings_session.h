// The settings screen's session client in the window program: the host's flags through the
// session client's request path, the published status of its poller, and a reconnect made of
// the session operations' stop and connect.
#pragma once

#include "ui/settings_screen/settings_screen_ports.h"

namespace vantora::ui::vuru {
class VuruSessionOperations;
class VuruStatusPoller;
class VuruVpnServiceIpc;
}  // namespace vantora::ui::vuru

namespace vantora::ui::settings_screen {

inline constexpr std::chrono::milliseconds kHostFlagBudget{40000};
inline constexpr std::chrono::milliseconds kStatusQueryBudget{10000};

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
