// The home screen's session actions: the connect control's press by the session's state (a
// connect with the current settings, a disconnect, a retry, the reconnect from protection that
// first clears a stop the host could not prove), the release of the protection, and the
// competing VPN application's close-and-connect, connect-anyway and recheck. Each busy flag
// guards its own action against a second start; the texts of failures are the screen's.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"

namespace vantora::ui::settings {
class SettingsService;
}

namespace vantora::ui::home {

class HomeSessionClient;
class HomeStatusFollower;
class HomeSubscriptionLink;

class HomeConnectionActions : public QObject {
  Q_OBJECT

 public:
  // None owned; all outlive the actions.
  struct Options {
    HomeSessionClient* client = nullptr;
    settings::SettingsService* settings = nullptr;
    Clock* clock = nullptr;
    const HomeStatusFollower* follower = nullptr;
    // The subscription a connect needs, saved first from the field when none is held.
    HomeSubscriptionLink* link = nullptr;
    // A failure no action of the screen handles (the host's refusal of a retry): reported as
    // an error nothing caught, shown to nobody. Empty: dropped.
    std::function<void(const vuru::VuruVpnException&)> reportEscapedFailure = nullptr;
  };

  explicit HomeConnectionActions(Options options, QObject* parent = nullptr);
  ~HomeConnectionActions() override;

  bool connectBusy() const { return connect_busy_; }
  bool releasing() const { return releasing_; }
  bool closingConflictingApp() const { return closing_conflicting_app_; }
  const std::optional<QString>& releaseError() const { return release_error_; }

  // A connect with the current settings; `done` (may be empty) when it ended, with why it failed.
  void Connect(bool ignoreConflict,
               std::function<void(std::optional<vuru::VuruVpnException>)> done);
  void toggle();
  void releaseProtection();
  void closeConflictingAppAndConnect();
  void connectAnyway();
  void recheckConflict();

 signals:
  void changed();
  // A short message at the bottom of the window.
  void snack(const QString& text, const QString& key, int durationMs);
  // The link field wants the keyboard focus.
  void linkFocusRequested();

 private:
  void AskForLink();
  void ProtectedReconnect();
  // Clears the connect control's busy flag when the connect ends; with `showFailure`, a failure
  // of the connect becomes the release error (the connect from protection shows it there).
  std::function<void(std::optional<vuru::VuruVpnException>)> ClearBusyWhenDone(
      bool showFailure = false);

  Options options_;
  bool connect_busy_ = false;
  bool releasing_ = false;
  bool closing_conflicting_app_ = false;
  std::optional<QString> release_error_;
};

}  // namespace vantora::ui::home
