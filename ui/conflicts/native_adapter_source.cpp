/*
 * Builds the adapter listing that conflict detection searches. The source runs netsh first and,
 * once it has exited, route print, then parses both texts together; each step starts in the
 * previous tool's callback, so nothing blocks. The platform's own interface list stands in when
 * netsh does not finish or when the two texts give no adapters.
 */
#include "ui/conflicts/native_adapter_source.h"

#include <QNetworkInterface>
#include <QTimer>

#include "ui/conflicts/tool_run.h"
#include "ui/conflicts/tool_text.h"

namespace vantora::ui::conflicts {

using std::chrono::milliseconds;

QList<NetworkAdapterInfo> PlatformInterfaceAdapters() {
  QList<NetworkAdapterInfo> adapters;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    bool routable = false;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      // One such address is enough. An interface holding only 169.254.x.x or fe80:: addresses is
      // left out.
      if (!ip.isLoopback() && !ip.isLinkLocal()) routable = true;
    }
    // The description stays empty here, so the detector has only the name to match.
    if (routable) adapters.append(NetworkAdapterInfo{iface.humanReadableName(), QString(), true});
  }
  return adapters;
}

AdapterSource NativeAdapterSource(NativeToolWaits waits) {
  return [waits](AdapterListCallback done) {
    RunSystemTool(
        QStringLiteral("netsh"),
        {QStringLiteral("interface"), QStringLiteral("show"), QStringLiteral("interface")},
        waits.netsh, [done, waits](ToolRun netsh) {
          // A netsh that did not finish skips route print too; one that exited with an error does
          // not, because route print alone can still name a tunnel.
          if (!netsh.finished) return done(PlatformInterfaceAdapters());
          RunSystemTool(QStringLiteral("route"), {QStringLiteral("print")}, waits.route,
                        [done, netsh](ToolRun route) {
                          const QString route_text = route.finished && route.exit_code == 0
                                                         ? DecodeOemOrUtf8(route.out)
                                                         : QString();
                          const QString netsh_text =
                              netsh.exit_code == 0 ? DecodeOemOrUtf8(netsh.out) : QString();
                          if (!netsh_text.isEmpty() || !route_text.isEmpty()) {
                            QList<NetworkAdapterInfo> adapters =
                                ParseNativeNetworkOutput(netsh_text, route_text);
                            if (!adapters.isEmpty()) return done(std::move(adapters));
                          }
                          done(PlatformInterfaceAdapters());
                        });
        });
  };
}

}  // namespace vantora::ui::conflicts
