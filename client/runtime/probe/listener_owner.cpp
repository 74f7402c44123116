#include "client/runtime/probe/listener_owner.h"

#include <algorithm>
#include <vector>

#include "client/runtime/platform/net/listeners.h"
#include "client/runtime/probe/errors.h"

namespace vantora::probe {
namespace {

// The sockets on the port that a connection to 127.0.0.1 can reach: 127.0.0.1 or 0.0.0.0, and
// :: or ::ffff:127.0.0.1 on a dual-stack socket. Only `holder` is looked for among their owners:
// the checks below ask whether one process holds them, or whether any exist (holder 0).
std::vector<platform::net::ListeningSocket> ReachableFromLoopback(int port,
                                                                  platform::ProcessId holder) {
  std::vector<platform::net::ListeningSocket> out;
  for (auto& socket : platform::net::ListeningTcpSocketsHeldBy(port, holder)) {
    const netaddr::Address& a = socket.address;
    const bool reachable = a.Is4() ? (a.IsUnspecified() || a.ToString() == "127.0.0.1")
                                   : (a.IsUnspecified() || (a.Is4In6() && a.IsLoopback() &&
                                                            a.Unmap().ToString() == "127.0.0.1"));
    if (reachable) out.push_back(std::move(socket));
  }
  return out;
}

}  // namespace

Status CheckLoopbackListenerOwner(int port, platform::ProcessId pid) {
  const auto listening = ReachableFromLoopback(port, pid > 0 ? pid : 0);
  if (listening.empty() || pid <= 0) return Error(kProxyListenerNotOwned);
  for (const auto& socket : listening) {
    if (std::find(socket.owners.begin(), socket.owners.end(), pid) == socket.owners.end()) {
      return Error(kProxyListenerNotOwned);
    }
  }
  return OkStatus();
}

bool LoopbackListenerExists(int port) { return !ReachableFromLoopback(port, 0).empty(); }

}  // namespace vantora::probe
