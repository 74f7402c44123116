// The managed start pipeline: the one place where a managed TUN session is brought up. A fixed
// sequence of named stages compiles the engine configuration, proves that the machine is in a
// state the host may take over, starts the engine, waits for its adapter, journals the adapter,
// proves the proxy, installs the routes, proves the data plane and the network again, and hands
// everything that must later be torn down to a supervised tunnel session. Everything that
// touches the machine is reached through the hook table; the pipeline decides the order, the
// stage names, the 45 s deadline, which failures carry their stage and how a half-started
// session is unwound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/managedtun/dataplane.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/readiness.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/networkhost/managed/tunnel_session.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/session/profile_routes.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/profile/profile.h"

namespace vantora::managedtun {

using networkhost::managed::TunnelResources;
using networkhost::managed::TunnelSession;

inline constexpr auto kManagedStartBudget = std::chrono::seconds(45);
inline constexpr std::string_view kManagedTunPrefix = "198.18.97.1/30";
inline constexpr std::string_view kManagedTunSplitRoutingUnavailable =
    "managed_tun_split_routing_unavailable";
inline constexpr std::string_view kNetworkPreflightFailed = "network_preflight_failed";
inline constexpr std::string_view kManagedDataPlaneUnavailable = "managed_data_plane_unavailable";

// The engine as the pipeline sees it: one core process, or the Nimbar chain.
class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;
  // Starts the engine; `ctx` is its lifetime.
  virtual Status Start(const Context& ctx, const engine::Config& config) = 0;
  virtual engine::ProcessState State() const = 0;
  virtual Status Stop(const Context& ctx) = 0;
  // The process that serves the loopback health proxy, which must hold its port before the
  // credentials are sent there; 0 when none runs.
  virtual platform::ProcessId HealthListenerOwner() const { return State().PID; }
};

using ProcessResult = Result<std::shared_ptr<ManagedProcess>>;

// The hook table. The required hooks (ready, addressAvailable, wait, interfaces, identityGone,
// health, routes) are called without a presence test; an absent optional hook skips its stage.
struct ManagedDependencies {
  // Stage prepare_config.
  std::function<Result<engine::Config>(const engine::Config&)> prepareConfig;
  // Stage compile_config for the Nimbar engine (with processConfig).
  std::function<Result<engine::Config>(const profile::Profile&, int64_t port,
                                       std::string_view device, const netaddr::Prefix& prefix,
                                       const netaddr::Address& endpoint)>
      compile;
  // Stage load_engine: the first of processConfig, processFor and process that is present.
  std::function<ProcessResult(const std::filesystem::path& engines,
                              const std::filesystem::path& work, const engine::Config&)>
      processConfig;
  // Stage preflight: no error when the network preflight is ready; otherwise why not.
  std::function<Status()> ready;
  std::function<Status(const Context&)> competing;
  std::function<Status(const Context&)> ipv6Safety;
  std::function<Status(std::string_view device, const netaddr::Prefix& prefix)> addressAvailable;
  std::function<ProcessResult(const std::filesystem::path& engines,
                              const std::filesystem::path& work)>
      process;
  std::function<ProcessResult(const std::filesystem::path& engines,
                              const std::filesystem::path& work, std::string_view engine_id)>
      processFor;
  // With `present`, returns once the interface is up with the managed address; without it,
  // once it is gone.
  std::function<Status(const Context&, std::string_view name, bool present,
                       const networkhost::managed::InterfaceObserver&)>
      wait;
  networkhost::inventory::InterfaceSnapshotFunc interfaces;
  std::function<Status(const Context&, std::string_view interface_id)> identityGone;
  // One egress check through the engine's proxy on `port`, whose listeners `owner` must hold.
  std::function<Status(const Context&, const profile::Profile&, int64_t port,
                       platform::ProcessId owner)>
      health;
  std::function<Result<managedProbeTarget>(const Context&, const profile::Profile&,
                                           const netaddr::Address& endpoint)>
      resolveHealth;
  std::function<Status(const Context&, const managedProbeTarget&, int64_t tunnel_index,
                       std::string_view tunnel_id)>
      dataPlane;
  std::function<networkhost::session::LeasedProfileStart(
      const Context&, networkhost::recovery::RecoveryJournal* journal,
      const netaddr::Address& endpoint, const netaddr::Prefix& prefix, int64_t tunnel_index,
      std::string_view tunnel_id, const networkhost::inventory::InterfaceSnapshotFunc&)>
      routes;
  // The seams of the starts with DNS handling: stages resources_bind, dns_activate (and the three
  // after it), startup_filter and filter_promote.
  std::function<Result<TunnelResources>(const networkhost::recovery::RecoveryJournal&,
                                        const networkhost::recovery::AdapterIntent&,
                                        TunnelResources)>
      bindResources;
  std::function<Status(const Context&, const networkhost::recovery::RecoveryJournal&,
                       const networkhost::recovery::AdapterIntent&, TunnelResources&)>
      activateDNS;
  std::function<Status(const Context&, TunnelResources&)> beforeEngine;
  std::function<Status(const Context&, const networkhost::recovery::RecoveryJournal&,
                       const networkhost::recovery::AdapterIntent&, TunnelResources&)>
      afterRoutes;
  // Read by the DNS activation: whether the session's health also probes the system's DNS, the
  // probe itself, and the name and answers it asks for.
  bool systemHealthCapable = false;
  std::function<Status(const Context&, const networkhost::dns::DNSRecoveryScope&,
                       const networkhost::dns::DNSResolverProbe&)>
      systemDNSProbe;
  networkhost::dns::DNSResolverProbe systemDNSProbeConfiguration;
  // Called as the start enters each stage, with its name: a seam for tests that hold a start at
  // a named moment. The product leaves it unset.
  std::function<void(std::string_view stage)> stageEntered;
};

// The result of a start: a running session and no error; an error alone; or, when the start
// failed and its unwinding failed too, a finished session that holds the hooks together with
// the error (its owner retries the teardown through Close).
struct ManagedStart {
  std::shared_ptr<TunnelSession> session;
  Status error = OkStatus();
};

// Runs the pipeline with `deps` for `profile`, whose server is `endpoint`, with the engine's
// loopback proxy on `port`. Failures before the adapter intent is written come back as they are
// (a deadline expiry with its stage); from then on a failure carries its stage and everything
// the start made is torn down.
ManagedStart startManagedProfile(const Context& ctx, const profile::Profile& profile,
                                 const netaddr::Address& endpoint, int64_t port,
                                 const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root,
                                 const std::filesystem::path& journal_path,
                                 const ManagedDependencies& deps);

// The competing tunnel check, then the IPv6 egress check (each when present).
Status managedNetworkSafe(const Context& ctx, const ManagedDependencies& deps);

// The network checks, the health check and the network checks again.
Status managedGuardedHealth(const Context& ctx, const profile::Profile& profile, int64_t port,
                            platform::ProcessId owner, const ManagedDependencies& deps);

// A fresh managed adapter name: "VNL" and ten lower-case hex digits from the random source.
Result<std::string> NewManagedDeviceName();

}  // namespace vantora::managedtun
