// The managed TUN tunnel contract, kept below both the engine manager and the network host so
// that each can use it without the other: the running tunnel as the engine manager holds it, the
// ownership service of owned tunnel sessions, and the state text the manager derives from a
// tunnel. Starters that produce tunnels belong to the managed tunnel subsystem; the manager only
// records, reports and stops what they return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  // Success while the tunnel runs and still owns its network changes.
  virtual Status CheckRecoveryOwnership(const Context& ctx) = 0;
  // Begins the teardown (once) and waits for its result, or the context's error.
  virtual Status Close(const Context& ctx) = 0;
  // The tunnel has ended completely; Err() is then the reason (none for an orderly stop).
  virtual bool Done() const = 0;
  virtual std::optional<Error> Err() const = 0;
  virtual Status ProbeProxy(const Context& ctx) = 0;
  virtual bool ProxyHealthy() const = 0;
  // The teardown has begun.
  virtual bool Stopping() const = 0;
};

// The optional capability of a tunnel that can probe health at the system level (the way every
// program on the machine reaches the network); the engine manager asks for it by type.
class SystemHealthProbe {
 public:
  virtual ~SystemHealthProbe() = default;
  virtual Status CheckSystemHealth(const Context& ctx) = 0;
};

class ManagedTunnelOwnership {
 public:
  virtual ~ManagedTunnelOwnership() = default;
  virtual Status ConfirmStopped(const Context& ctx, std::string_view session_id) = 0;
  virtual Status ReserveSession(const Context& ctx, std::string_view session_id) = 0;
};

// "tun_failed", "tun_stopped", "tun_stopping", "tun_proxy_ready" or "tun_degraded", first match
// in that order.
inline std::string TunnelState(const ManagedTunnel& tunnel) {
  if (tunnel.Done()) return tunnel.Err() ? "tun_failed" : "tun_stopped";
  if (tunnel.Stopping()) return "tun_stopping";
  if (tunnel.ProxyHealthy()) return "tun_proxy_ready";
  return "tun_degraded";
}

}  // namespace vantora::engine
