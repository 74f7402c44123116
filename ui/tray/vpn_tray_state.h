// The tray's own connection state and what each state shows: the icon, the tooltip and the
// context menu, as plain data so that the table is checked without a tray.
#pragma once

#include <QDateTime>
#include <QString>
#include <vector>

#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::tray {

enum class VpnTrayState {
  kDisconnected,
  kConnecting,
  kConnected,
  kDisconnecting,
  kProtected,
  kReconnecting,
  kDegraded,
};

// "VpnTrayState.connected", …
QString VpnTrayStateName(VpnTrayState state);
QString TrayTooltip(VpnTrayState state);
// The icon's asset path, "assets/icons/tray_….ico".
QString TrayIconPath(VpnTrayState state);

// The state the tray shows for a published status; `now` judges whether a connection is
// still healthy.
VpnTrayState VpnTrayStateFromStatus(const vuru::VuruVpnStatus& status, const QDateTime& now);

inline constexpr char kMenuOpen[] = "open";
inline constexpr char kMenuToggleConnect[] = "toggle_connect";
inline constexpr char kMenuReleaseProtection[] = "release_protection";
inline constexpr char kMenuAutostart[] = "autostart";
inline constexpr char kMenuExit[] = "exit";

struct TrayMenuItem {
  enum class Kind { kNormal, kSeparator, kCheckbox };
  Kind kind = Kind::kNormal;
  QString key = {};
  QString label = {};
  bool enabled = true;
  bool checked = false;

  bool operator==(const TrayMenuItem&) const = default;
};

// The context menu, top to bottom.
std::vector<TrayMenuItem> BuildTrayMenu(VpnTrayState state, bool autostart_enabled);

}  // namespace vantora::ui::tray
