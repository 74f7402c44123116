// What the settings screen needs from outside the UI: the session client that talks to the
// network host, and the switch of the client's start at logon. The window program gives the
// real ones; tests give scripted ones.
#pragma once

#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "ui/settings/client_settings.h"
#include "ui/vuru/vuru_vpn_service.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::settings_screen {

// A failure of a host call, or none.
using HostOutcome = std::optional<vuru::VuruVpnException>;
using HostDone = std::function<void(HostOutcome)>;

class SettingsSessionClient {
 public:
  virtual ~SettingsSessionClient() = default;

  // The status last published; never fails.
  virtual vuru::VuruVpnStatus getStatus() const = 0;
  // The host's strict mode; none when it could not be learned. `done` runs later, once.
  virtual void getStrictMode(std::function<void(std::optional<bool>)> done) = 0;
  virtual void setStrictMode(bool value, HostDone done) = 0;
  virtual void setAutoConnect(bool value, HostDone done) = 0;
  // Disconnects, then connects again with `settings`.
  virtual void reconnect(const settings::ClientSettings& settings, HostDone done) = 0;
};

class AutostartSwitch {
 public:
  virtual ~AutostartSwitch() = default;

  // Whether the client starts at logon; the failure's text when it cannot be read.
  virtual std::expected<bool, QString> isEnabled() = 0;
  // Turns the start at logon on or off; the failure's text when it could not be done.
  virtual std::expected<void, QString> setEnabled(bool enabled) = 0;
};

}  // namespace vantora::ui::settings_screen
