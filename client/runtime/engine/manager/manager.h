// The engine manager: runs at most one local proxy engine for the network host (one proxy core
// offering an authenticated loopback proxy, or later one managed TUN tunnel), proves that
// traffic leaves through it, watches its health, answers state questions and stops it. Every
// operation that changes or probes the engine holds a one-slot operations lease; state
// questions take only the state lock, which is never held while a core validates or starts.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/engine/core/lease.h"
#include "client/runtime/tunnelview/managed_tunnel.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::probe {
class HealthWatch;
}

namespace vantora::engine {

// Failure codes of the manager.
inline constexpr std::string_view kRuntimeAlreadyRunning = "runtime_already_running";
inline constexpr std::string_view kRuntimeNotRunning = "runtime_not_running";
inline constexpr std::string_view kActiveProfileMismatch = "active_profile_mismatch";
inline constexpr std::string_view kLocalListenerUnavailable = "local_listener_unavailable";
inline constexpr std::string_view kTunNetworkHostUnavailable = "tun_network_host_unavailable";
inline constexpr std::string_view kTunSessionIdMissing = "tun_session_id_missing";
inline constexpr std::string_view kProxyRetirementUnconfirmed = "proxy_retirement_unconfirmed";
inline constexpr std::string_view kTunStarterMissing = "tun_starter_missing";
inline constexpr std::string_view kTunStarterBusy = "tun_starter_busy";
inline constexpr std::string_view kTunStarterAlreadyConfigured = "tun_starter_already_configured";
inline constexpr std::string_view kOwnedTunConfigurationNotAdmitted =
    "owned_tun_configuration_not_admitted";
inline constexpr std::string_view kOwnedTunConfigurationRequired =
    "owned_tun_configuration_required";
inline constexpr std::string_view kTunStartNotHealthy = "tun_start_not_healthy";
inline constexpr std::string_view kTunStartMissingSession = "tun_start_missing_session";
inline constexpr std::string_view kTunProfileRequired = "tun_profile_required";
inline constexpr std::string_view kTunSessionMismatch = "tun_session_mismatch";
inline constexpr std::string_view kTunStateUnknown = "tun_state_unknown";
inline constexpr std::string_view kOwnedTunRequestInvalid = "owned_tun_request_invalid";
inline constexpr std::string_view kOwnedTunHealthUnconfirmed = "owned_tun_health_unconfirmed";

// State strings. "starting" is reported while a proxy core is validated and launched.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateTunRecoveryRequired = "tun_recovery_required";

// A tunnel start's outcome: the tunnel, the error, or both (a tunnel whose start then failed).
struct TunnelStart {
  std::shared_ptr<ManagedTunnel> tunnel;
  Status error = OkStatus();
};

// Brings a TUN profile up as a managed tunnel.
using ManagedTunnelStarter = std::function<TunnelStart(const Context&, const EngineProfile&)>;

// The owned tunnel starter: sessions under caller-chosen ids, each reserved with the ownership
// service before it starts and confirmed stopped after it ends.
struct ExperimentalOwnedTunnelConfiguration {
  bool Enabled = false;
  std::function<TunnelStart(const Context&, const EngineProfile&, const std::string& session_id)>
      Start;
  std::shared_ptr<ManagedTunnelOwnership> Ownership;
};

// A tunnel session id: exactly 32 characters of 0-9 and a-f.
bool validProxyOwner(std::string_view id);

struct ManagerOptions {
  std::filesystem::path engine_dir;  // executables and build records
  std::filesystem::path work_root;   // handed to every core process
  std::shared_ptr<const ProfileCodec> codec;
  // The clock of the manager's own contexts, timers and waits.
  Clock* clock = &Clock::System();
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  // Closes the watch and ends a running core (the host stops the manager before this).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the core for a proxy profile (the tunnel for a TUN profile). The core then runs
  // independently of `ctx`. When another process holds the core's loopback port, the start
  // fails at once with proxy_listener_not_owned and nothing stays recorded.
  Status Start(const Context& ctx, const EngineProfile& profile);
  // Start, then the proof of egress within 8 s and a health watch.
  Status Connect(const Context& ctx, const EngineProfile& profile);
  // Stops whatever runs, then starts again with up to four attempts.
  Status Restart(const Context& ctx, const EngineProfile& profile);
  // Cancels the operation in progress, then stops everything.
  Status Stop(const Context& ctx);
  // "idle", "starting", "running", "proxy_ready", "degraded", "stopped" or a tunnel state.
  std::string State() const;
  // Proves egress through the running core (or tunnel) for this same profile.
  Status HealthRemote(const Context& ctx, const EngineProfile& profile);
  // The local listener check of the running core.
  Status Health(const Context& ctx);
  // Success only when nothing at all is recorded (the owned proxy manager's proof).
  Status ConfirmProxyRetired(const Context& ctx);
  // The tunnel session id; empty when none.
  std::string TunnelSessionID() const;

  // Installs the managed tunnel starter, once, before anything has run.
  Status ConfigureManagedTunnel(ManagedTunnelStarter starter);
  // Installs the owned tunnel starter and its ownership service, once, before anything has run.
  Status ConfigureExperimentalOwnedTunnel(ExperimentalOwnedTunnelConfiguration configuration);
  // Starts the tunnel for a TUN profile; the new session id.
  Result<std::string> ConnectTunnel(const Context& ctx, const EngineProfile& profile);
  // Starts the owned tunnel under `session_id`.
  Status ConnectOwnedTunnel(const Context& ctx, const EngineProfile& profile,
                            const std::string& session_id);
  // Stops the tunnel of that session; any other id is "tun_session_mismatch".
  Status StopTunnelSession(const Context& ctx, const std::string& session_id);
  // The running tunnel's state with its ownership checked; nothing when no tunnel is recorded.
  // "tun_stopping" is answered without waiting for the operation in progress.
  std::optional<std::string> ActiveTunnelState(const Context& ctx);
  // The running tunnel still owns its network changes and serves this same profile.
  Status CheckActiveRecovery(const Context& ctx, const EngineProfile& profile);
  // Ownership, system health, then ownership again, of the owned session `session_id`.
  Status CheckOwnedTunnelHealth(const Context& ctx, const std::string& session_id);

 private:
  using Digest = std::array<uint8_t, 32>;
  class Operation;

  Result<std::unique_ptr<Operation>> TakeLease(const Context& ctx);
  Status StartLocked(const Context& ctx, const EngineProfile& profile);
  Status StopLocked(const Context& ctx);
  Status HealthRemoteLocked(const Context& ctx, const EngineProfile& profile);
  // Refuses a start over a running core, a tunnel or a recorded session; otherwise closes the
  // health watch of an earlier core. Under mu_.
  Status RetireForStartLocked();
  // Runs `install` under the operations lease and mu_ when no starter, tunnel, session id or core
  // is there yet: "tun_starter_busy" while an operation runs, "tun_starter_already_configured"
  // otherwise.
  Status InstallTunnelStarter(const std::function<void()>& install);
  // An empty id is the plain managed tunnel start.
  Status StartTunnelWithID(const Context& ctx, const EngineProfile& profile,
                           const std::string& id);
  Result<std::string> ConnectWithTunnelID(const Context& ctx, const EngineProfile& profile,
                                          const std::string& id);
  // The tunnel's state where a stopped owned session reads "tun_recovery_required".
  std::string OwnedTunnelStateLocked(const ManagedTunnel& tunnel) const;
  // The local listener check: 127.0.0.1:`port` accepts and every listener there belongs to
  // process `pid`; a listener of another process fails it at once (proxy_listener_not_owned).
  Status ListenerCheck(const Context& ctx, int port, int pid) const;
  // Stops a core that failed to start, with a fresh 5 s context; clears the record on success.
  Status CleanupFailedCore(const std::shared_ptr<Process>& proc);
  void ClearCoreLocked();
  Context Fresh() const;

  const ManagerOptions options_;
  OneSlotLease operations_;
  std::mutex op_mu_;
  std::shared_ptr<CancelScope> op_cancel_;

  mutable std::mutex mu_;
  std::shared_ptr<Process> proc_;
  std::shared_ptr<CancelScope> lifetime_;  // the recorded core's lifetime context
  int port_ = 0;
  Digest active_profile_{};
  bool starting_ = false;
  std::shared_ptr<probe::HealthWatch> watch_;
  std::vector<std::shared_ptr<probe::HealthWatch>> retired_watches_;
  std::shared_ptr<ManagedTunnel> tunnel_;
  std::string tunnel_session_id_;
  std::shared_ptr<ManagedTunnelOwnership> tunnel_ownership_;
  ManagedTunnelStarter tunnel_start_;
  std::function<TunnelStart(const Context&, const EngineProfile&, const std::string&)>
      owned_tunnel_start_;
};

}  // namespace vantora::engine
