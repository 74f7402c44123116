// The machine's network adapters as the conflict detection sees them, read from the output of
// `netsh interface show interface` and the interface list of `route print`.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace vantora::ui::conflicts {

struct NetworkAdapterInfo {
  QString adapter_name;
  QString description;  // the driver description when known, else empty or the name
  bool connected = false;

  friend bool operator==(const NetworkAdapterInfo&, const NetworkAdapterInfo&) = default;
};

// A netsh state column in any of the languages Windows prints it in.
bool IsConnectedStatus(const QString& state);
// The adapters of the netsh table, with the tunnel drivers route print names folded in.
QList<NetworkAdapterInfo> ParseNativeNetworkOutput(const QString& netsh_text,
                                                   const QString& route_text);
// The descriptions of route print's interface list, in its order.
QStringList ParseRoutePrintDescriptions(const QString& route_text);

}  // namespace vantora::ui::conflicts
