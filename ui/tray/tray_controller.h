// The tray icon's behaviour: it follows the session client's status (stream, a 15 s refresh
// and a fresh look on right click), shows the state's icon, tooltip and menu, runs connect,
// disconnect, retry and release from the menu, switches autostart, keeps the program when the
// window closes, and ends it from "Выход" after stopping whatever the session still holds.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "ui/autostart/autostart_manager.h"
#include "ui/settings/client_settings.h"
#include "ui/tray/tray_platform.h"
#include "ui/tray/vpn_tray_state.h"

namespace vantora::ui::home {
class HomeSessionClient;
}

namespace vantora::ui::tray {

inline constexpr std::chrono::seconds kTrayRefreshInterval{15};

// Whether the session still holds something that must not be left without a UI: any state
// but a plain stop, a session id, or protection in force.
bool SessionNeedsStop(const vuru::VuruVpnStatus& status);

class TrayController : public QObject, public TrayListener {
  Q_OBJECT

 public:
  // An action runs `done` once it has ended; an absent one does nothing.
  using Action = std::function<void(std::function<void()> done)>;
  struct Actions {
    Action connect;
    Action disconnect;
    Action releaseProtection;
    Action retry;
    // Runs before the program ends.
    Action exit;
  };

  // Neither the platform nor the autostart manager is owned; both outlive the controller.
  TrayController(TrayPlatform* platform, autostart::AutostartManager* autostart, VpnTrayState state,
                 bool autostart_enabled, Actions actions = {}, QObject* parent = nullptr);
  ~TrayController() override;

  // The settings a tray connect uses; none: the defaults.
  void setSettingsSource(std::function<settings::ClientSettings()> source) {
    settings_source_ = std::move(source);
  }
  void setClock(Clock* clock) { clock_ = clock; }

  void initialize();
  // Follows the client (not owned) and fills the absent actions from it.
  void bindVpnService(home::HomeSessionClient* client);
  void updateFromVpnStatus(const vuru::VuruVpnStatus& status);
  void updateConnectionState(VpnTrayState state);
  std::vector<TrayMenuItem> buildMenu() const;
  void updateTrayDisplay();
  void toggleConnect();
  void releaseProtection();
  void setAutostart(bool enabled);
  void syncAutostartState();
  void showWindow();
  void hideWindow();
  // Stops what the session holds (by the client's own status), then removes the tray and ends
  // the window program.
  void exitApp();
  void dispose();

  void onTrayIconMouseDown() override;
  void onTrayIconRightMouseDown() override;
  void onTrayMenuItemClick(const QString& key) override;
  void onWindowClose() override;

  VpnTrayState state() const { return state_; }
  bool autostartEnabled() const { return autostart_enabled_; }
  bool disposed() const { return disposed_; }
  const QTimer* refreshTimer() const { return refresh_timer_; }

 private:
  void Run(const Action& action);
  // Asks the client for its status and shows it; `then` (may be empty) runs after that, unless
  // the controller was disposed meanwhile.
  void RefreshFromClient(std::function<void()> then = nullptr);
  QDateTime Now() const;

  TrayPlatform* platform_;
  autostart::AutostartManager* autostart_;
  Actions actions_;
  QPointer<home::HomeSessionClient> client_;
  QMetaObject::Connection status_subscription_;
  QTimer* refresh_timer_ = nullptr;
  VpnTrayState state_;
  bool autostart_enabled_;
  bool disposed_ = false;
  bool listening_ = false;
  bool exiting_ = false;
  std::function<settings::ClientSettings()> settings_source_;
  Clock* clock_ = &Clock::System();
};

}  // namespace vantora::ui::tray
