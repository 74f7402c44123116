// What the Android home's status card and connect control show for a controller state: pure
// functions, so every view and test reads the same decisions. The views draw what these return.
#pragma once

#include <optional>
#include <string>

#include "mobile/core/controller.h"

namespace vantora::mobile {

enum class StatusMark { shield, key, sync, check, warning, error };
enum class StatusTone { neutral, tertiary, blue, green, amber, red, error };

struct MobileStatusCardView {
  std::string title{};
  std::string subtitle{};
  StatusMark mark = StatusMark::shield;
  StatusTone tone = StatusTone::neutral;
  // The elapsed time is shown from here (connected, healthy, start known).
  std::optional<WallTime> timerStart{};
  // "Настройки сети" is offered (the system's lockdown is on).
  bool networkSettingsButton = false;
};

MobileStatusCardView ComposeMobileStatusCard(const MobileVpnState& state, WallTime now);

enum class ConnectAction { connect, requestPermission, cancelConnect, disconnect, retry, renew, none };

struct MobileConnectControlView {
  std::string label;
  ConnectAction action = ConnectAction::none;
  bool enabled = true;
  bool busy = false;
  bool healthy = false;
  bool warning = false;
};

MobileConnectControlView ComposeMobileConnectControl(const MobileVpnState& state, WallTime now);

// The node name of the advanced layout's node row: none for a blank name, the backup or primary
// server wording when the name says which it is, else the name as given.
std::optional<std::string> SanitizeNodeName(std::string_view name);

}  // namespace vantora::mobile
