/*
 * Maps a published connection status to the tray's own state, and that state to its name, tooltip,
 * icon and menu. VpnTrayStateFromStatus comes first in the path; the other functions take only its
 * result, plus the autostart flag for the menu. Nothing is stored between calls, so a change of
 * status means asking for each of them again.
 */
#include "ui/tray/vpn_tray_state.h"

namespace vantora::ui::tray {
namespace {

// Decodes the bytes as UTF-8, which the Cyrillic texts in this file depend on.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

QString VpnTrayStateName(VpnTrayState state) {
  switch (state) {
    case VpnTrayState::kDisconnected:
      return "VpnTrayState.disconnected";
    case VpnTrayState::kConnecting:
      return "VpnTrayState.connecting";
    case VpnTrayState::kConnected:
      return "VpnTrayState.connected";
    case VpnTrayState::kDisconnecting:
      return "VpnTrayState.disconnecting";
    case VpnTrayState::kProtected:
      return "VpnTrayState.protected";
    case VpnTrayState::kReconnecting:
      return "VpnTrayState.reconnecting";
    case VpnTrayState::kDegraded:
      return "VpnTrayState.degraded";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a state added
  // to the enum needs its own case here or its name comes back as a null string.
  return {};
}

QString TrayTooltip(VpnTrayState state) {
  // Shared prefix of the four plain connection states; the protected, reconnecting and degraded
  // texts carry a different prefix and are written out whole.
  const QString plain = U("Vantora - ");
  switch (state) {
    case VpnTrayState::kProtected:
      return U("Vantora Vuru: Защита активна (интернет заблокирован)");
    case VpnTrayState::kReconnecting:
      return U("Vantora Vuru: Переподключение… (интернет защищён)");
    case VpnTrayState::kDegraded:
      return U("Vantora Vuru: Защищённое подключение недоступно — трафик идёт напрямую");
    case VpnTrayState::kDisconnected:
      return plain + U("Отключено");
    case VpnTrayState::kConnecting:
      return plain + U("Подключение...");
    case VpnTrayState::kConnected:
      return plain + U("Подключено");
    case VpnTrayState::kDisconnecting:
      return plain + U("Отключение...");
  }
  return {};
}

// Seven states share four icons, so the icon alone does not identify the state; the tooltip
// differs for each one.
QString TrayIconPath(VpnTrayState state) {
  switch (state) {
    case VpnTrayState::kConnecting:
    case VpnTrayState::kDisconnecting:
    case VpnTrayState::kReconnecting:
      return "assets/icons/tray_connecting.ico";
    case VpnTrayState::kConnected:
      return "assets/icons/tray_connected.ico";
    case VpnTrayState::kProtected:
      return "assets/icons/tray_protected.ico";
    case VpnTrayState::kDisconnected:
    // Degraded shares the disconnected icon: its tooltip says that traffic goes directly.
    case VpnTrayState::kDegraded:
      return "assets/icons/tray_disconnected.ico";
  }
  return {};
}

VpnTrayState VpnTrayStateFromStatus(const vuru::VuruVpnStatus& status, const QDateTime& now) {
  using vuru::VuruConnectionStatus;
  // Protection never counts while degraded or reconnecting: those show as themselves.
  if (status.isProtected()) return VpnTrayState::kProtected;
  // Reached only when isProtected() was false. Moving the switch ahead of that check would show a
  // protected status by its raw connection status instead.
  switch (status.status) {
    case VuruConnectionStatus::kDegraded:
      return VpnTrayState::kDegraded;
    case VuruConnectionStatus::kReconnecting:
      return VpnTrayState::kReconnecting;
    case VuruConnectionStatus::kConnecting:
      return VpnTrayState::kConnecting;
    case VuruConnectionStatus::kConnected:
      // A connection that is not healthy at `now` shows as disconnected, so the same status can
      // give two different answers at two different times.
      return status.isConnectedAndHealthy(now) ? VpnTrayState::kConnected
                                               : VpnTrayState::kDisconnected;
    case VuruConnectionStatus::kDisconnecting:
      return VpnTrayState::kDisconnecting;
    default:
      // Any status not named above shows as disconnected, including one added to the enum later.
      return VpnTrayState::kDisconnected;
  }
}

std::vector<TrayMenuItem> BuildTrayMenu(VpnTrayState state, bool autostart_enabled) {
  using Kind = TrayMenuItem::Kind;
  QString toggle;
  bool toggle_enabled = true;
  // Only the label and the enabled flag vary with the state. The two transitions, connecting and
  // disconnecting, disable the item; reconnecting keeps it enabled with the same disconnect label
  // as connected.
  switch (state) {
    case VpnTrayState::kDisconnected:
      toggle = U("Подключить");
      break;
    case VpnTrayState::kConnecting:
      toggle = U("Подключение...");
      toggle_enabled = false;
      break;
    case VpnTrayState::kConnected:
    case VpnTrayState::kReconnecting:
      toggle = U("Отключить");
      break;
    case VpnTrayState::kDisconnecting:
      toggle = U("Отключение...");
      toggle_enabled = false;
      break;
    case VpnTrayState::kProtected:
      toggle = U("Подключить снова");
      break;
    case VpnTrayState::kDegraded:
      toggle = U("Повторить");
      break;
  }
  // The toggle keeps one key in every state, and a click delivers only the key, so the handler has
  // to know the current state to tell connect from disconnect.
  std::vector<TrayMenuItem> menu = {
      {.key = kMenuOpen, .label = U("Открыть Vantora")},
      {.kind = Kind::kSeparator},
      {.key = kMenuToggleConnect, .label = toggle, .enabled = toggle_enabled},
  };
  // The extra item makes eight entries instead of seven and moves those below it down by one, so
  // find items by key and not by position.
  if (state == VpnTrayState::kProtected) {
    menu.push_back({.key = kMenuReleaseProtection, .label = U("Снять защиту")});
  }
  menu.push_back({.kind = Kind::kSeparator});
  // The tick is a copy of the argument; a menu already built does not follow a later change of the
  // setting.
  menu.push_back({.kind = Kind::kCheckbox,
                  .key = kMenuAutostart,
                  .label = U("Автозапуск при входе в Windows"),
                  .checked = autostart_enabled});
  menu.push_back({.kind = Kind::kSeparator});
  menu.push_back({.key = kMenuExit, .label = U("Выход")});
  return menu;
}

}  // namespace vantora::ui::tray
