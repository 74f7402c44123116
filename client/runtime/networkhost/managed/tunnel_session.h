// One running managed TUN tunnel after its start has proved it: the session holds the teardown
// and health hooks the start collected while it took the network (TunnelResources), watches the
// engine, the leased routes and the tunnel's health from a supervisor task, answers the engine
// manager through the managed tunnel contract, and tears everything down in one fixed order,
// whatever ended it. A second constructor builds a session that has already finished, for a
// start whose unwinding failed, so that its owner can retry the teardown through Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/routesteps/steps.h"
#include "client/runtime/tunnelview/managed_tunnel.h"

namespace vantora::networkhost::managed {

inline constexpr std::string_view kTunnelEngineExited = "tunnel_engine_exited";
inline constexpr std::string_view kTunnelProbeUnavailable = "tunnel_probe_unavailable";
inline constexpr std::string_view kTunnelStopping = "tunnel_stopping";
inline constexpr std::string_view kTunnelProbeFailed = "tunnel_probe_failed";
inline const Error ErrTunnelEngineExited{kTunnelEngineExited};
inline const Error ErrTunnelProbeUnavailable{kTunnelProbeUnavailable};
inline const Error ErrTunnelStopping{kTunnelStopping};
inline const Error ErrTunnelProbeFailed{kTunnelProbeFailed};

// Timings of a session.
inline constexpr auto kEngineWatchTick = std::chrono::milliseconds(100);
inline constexpr auto kDefaultHealthEvery = std::chrono::seconds(15);
inline constexpr auto kProbeBudget = std::chrono::seconds(8);
inline constexpr auto kHealthFreshness = std::chrono::seconds(30);
inline constexpr auto kCleanupLeaseBudget = std::chrono::seconds(10);
inline constexpr auto kRestoreDNSBudget = std::chrono::seconds(15);
inline constexpr auto kTeardownStepBudget = std::chrono::seconds(10);
inline constexpr auto kCloseRoutesBudget = std::chrono::seconds(30);

using ContextStep = std::function<Status(const Context&)>;
// Takes the right to tear down and gives the operation that gives it back.
using CleanupAcquire = std::function<Result<std::function<void()>>(const Context&)>;

// The hooks of one session. The required ones (closeRoutes, stopEngine, engineRunning,
// adapterGone, clearIntent) are called without a presence test; every other hook is skipped when
// absent. The starter without DNS ownership sets none of the lease, DNS, resolver, filter and
// system health hooks.
struct TunnelResources {
  // The stop lease during an early start; used only when acquireCleanup is absent.
  CleanupAcquire acquireStartupCleanup;
  // Closes the egress filter the start installed before the engine.
  ContextStep closeStartupFilter;
  // The network lifecycle's "stop" lease for the session's id.
  CleanupAcquire acquireCleanup;
  ContextStep restoreDNS;
  ContextStep stopResolver;
  ContextStep stopTrafficFilter;
  // Proves that the route journal, the adapter intent and the leased routes are still this
  // session's.
  ContextStep checkRecovery;
  // Fired when the leased route session ended; routesErr is then its reason.
  std::optional<DoneSignal> routesDone;
  std::function<std::optional<Error>()> routesErr;
  std::function<routes::TransactionResult(const Context&)> closeRoutes;
  ContextStep stopEngine;
  std::function<bool()> engineRunning;
  // Waits until the adapter and its interface identity are gone.
  ContextStep adapterGone;
  // Confirms the route journal holds nothing, then removes the session's adapter intent.
  std::function<Status()> clearIntent;
  // One end-to-end health check of the tunnel.
  ContextStep health;
  ContextStep systemHealth;
  // The monitor's interval; zero or less is 15 s.
  Duration healthEvery{};
  // When the start last confirmed health (wall clock).
  WallTime healthConfirmed{};
};

class TunnelSession final : public engine::ManagedTunnel, public engine::SystemHealthProbe {
 public:
  ~TunnelSession() override;
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Asks the session to stop (once) and waits for its end: the result of a teardown run after
  // the supervisor's (nothing to do when that one was clean, a full retry otherwise). When `ctx`
  // ends first, its error; the teardown goes on by itself.
  Status Close(const Context& ctx) override;
  bool Done() const override { return done_.Fired(); }
  bool Stopping() const override { return stopping_.Fired(); }
  const DoneSignal& DoneSignalOf() const { return done_; }
  const DoneSignal& StoppingSignal() const { return stopping_; }
  // Nothing until Done; then the reason joined with the teardown's error (nothing after a
  // requested stop whose teardown was clean).
  std::optional<Error> Err() const override;
  // Health confirmed less than 30 s ago while nothing is ending.
  bool ProxyHealthy() const override;
  // The ownership check, then one health probe.
  Status ProbeProxy(const Context& ctx) override;
  // One probe through the system health hook.
  Status CheckSystemHealth(const Context& ctx) override;
  // Success while the engine runs, nothing is ending and the recovery hook passes.
  Status CheckRecoveryOwnership(const Context& ctx) override;

  // ProxyHealthy at a given wall time.
  bool proxyHealthyAt(WallTime now) const;

 private:
  struct State;
  friend std::shared_ptr<TunnelSession> superviseTunnel(TunnelResources resources, Clock& clock);
  friend std::shared_ptr<TunnelSession> failedStartupTunnel(Error cause,
                                                            TunnelResources resources);
  TunnelSession(TunnelResources resources, Clock& clock);

  Status probe(const Context& ctx, bool owned, const ContextStep& check);
  Status cleanup();
  void Supervise();

  const TunnelResources resources_;
  Clock& clock_;
  DoneSignal stop_;
  DoneSignal done_;
  DoneSignal stopping_;
  std::shared_ptr<State> state_;
};

// Starts supervision over a copy of the hooks and returns at once. The session's ticks, health
// ages and teardown budgets run on `clock`.
std::shared_ptr<TunnelSession> superviseTunnel(TunnelResources resources,
                                               Clock& clock = Clock::System());

// A session that has already finished with `cause`, holding the hooks: probes answer
// tunnel_probe_unavailable and Close retries the teardown.
std::shared_ptr<TunnelSession> failedStartupTunnel(Error cause, TunnelResources resources);

}  // namespace vantora::networkhost::managed
