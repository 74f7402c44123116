/*
 * Names a managed tunnel's state; an ended tunnel outranks a stopping one, and stopping outranks
 * proxy health.
 */
#include "client/runtime/engine/manager/tunnel.h"

namespace vantora::engine {

std::string TunnelState(const ManagedTunnel& tunnel) {
  if (tunnel.Done()) return tunnel.Err() ? "tun_failed" : "tun_stopped";
  if (tunnel.Stopping()) return "tun_stopping";
  if (tunnel.ProxyHealthy()) return "tun_proxy_ready";
  return "tun_degraded";
}

}  // namespace vantora::engine
