/*
 * Builds the host controller through which a service runs a managed tunnel, and refuses unless
 * lease, admission and sealed configuration all hold. The entry point at the end delegates to the
 * sealed preparation, which turns the configuration into DNS relay settings, makes the service
 * bundle, wraps the bundle's start and then calls the general preparation. That one creates the
 * tunnel manager, then the recovery store that audits through it, then the closures of the
 * controller. Those closures share the bundle, the manager and the lease, and they repeat the
 * checks on use, because an admission granted during preparation may have lapsed by then.
 */
#include "client/runtime/protected/managed_tun_service_controller.h"

#include <utility>
#include <vector>

#include "client/runtime/engine/manager/owned_tunnel.h"
#include "client/runtime/host/managed_tun_recovery_store.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protectedtun/binding.h"
#include "client/runtime/service/data_dir.h"

namespace vantora::protecteddeploy {
namespace {

namespace fsys = std::filesystem;
namespace ownership = networkhost::ownership;

using Lease = std::shared_ptr<ownership::NetworkOwnerLease>;

// An empty pointer counts as not held, so callers may test a lease they were never given.
bool Held(const Lease& owner) { return owner && owner->Held(); }

// Text that does not parse becomes a default address with no error reported, so this may run only
// after protectedtun::Validate has accepted the configuration.
netaddr::Address IPv4(const std::string& text) {
  // Validation proved every address of the configuration an IPv4 literal.
  return netaddr::Address::Parse(text).value_or(netaddr::Address());
}

// The service start, the manager's admission and its retirement proof over the bundle.
struct ServiceBinding {
  // Read afresh through the shared pointer on each check, so the lease tested is the one the
  // bundle carries at that moment.
  std::shared_ptr<ServiceDNSOwnershipExperiment> bundle;
  ServiceAdmission admit;

  // Called right before the bundle's start. Lease and context are tested first, then admission,
  // and the gate is asked last, so it never sees a start that was already refused. Every refusal
  // gives the same error.
  Status Start(const Context& ctx) const {
    if (!Held(bundle->Owner) || ctx.Done() || !admit(ctx)) {
      return Error(kManagedTunServiceNotAdmitted);
    }
    if (!bundle->Gate->Allow(ctx)) return Error(kManagedTunServiceNotAdmitted);
    return OkStatus();
  }
  // The lease must be held before the audit runs, and losing it has an error of its own. Beyond
  // that the audit's own status is passed on unchanged.
  Status Retired(const Context& ctx) const {
    if (!Held(bundle->Owner)) return Error(kNetworkOwnerLeaseRequired);
    return bundle->AuditRetired(ctx);
  }
  // Stricter than Start in one respect: after admission it also demands the retirement proof.
  // Retired tests the lease a second time, which covers a lease lost while admit was running.
  Status Admission(const Context& ctx) const {
    if (!Held(bundle->Owner) || !admit(ctx)) return Error(kManagedTunServiceNotAdmitted);
    return Retired(ctx);
  }
};

// The recovery store's authorities, each refused while the bundle's lease is not held (the
// operation audit aside).
host::ManagedTunRecoveryAuthorities RecoveryAuthorities(
    std::shared_ptr<ServiceDNSOwnershipExperiment> bundle,
    std::shared_ptr<engine::OwnedTunnelManager> owned) {
  // A copy of the lease pointer goes into the closures, so they keep testing this lease and keep
  // it alive even if the bundle's own member is later replaced.
  const Lease owner = bundle->Owner;
  return host::ManagedTunRecoveryAuthorities{
      .ContainEpoch = [owner](const std::string& epoch) -> Status {
        if (!Held(owner)) return Error(kNetworkOwnerLeaseRequired);
        return platform::OwnProxyEpoch(epoch);
      },
      .RetireEpoch = [owner](const Context& ctx, const std::string& epoch) -> Status {
        if (!Held(owner)) return Error(kNetworkOwnerLeaseRequired);
        return platform::WaitProxyEpochRetired(ctx, epoch);
      },
      .RecoverNetwork = [owner, bundle](const Context& ctx) -> Status {
        if (!Held(owner)) return Error(kNetworkOwnerLeaseRequired);
        const networkhost::coordinator::OwnedNetworkRecoveryResult recovered =
            bundle->Recover(ctx, /*allow_dns_restore=*/false);
        // A successful status is not enough. A report with State "clear" and a non-empty Blocker
        // is still refused, and so is an empty Blocker with any other State.
        if (!recovered.status || recovered.report.State != "clear" ||
            !recovered.report.Blocker.empty()) {
          return Error(host::kManagedTunNetworkRetirementUnconfirmed);
        }
        return OkStatus();
      },
      .AuditNetwork = [owner, bundle](const Context& ctx) -> Status {
        if (!Held(owner)) return Error(kNetworkOwnerLeaseRequired);
        return bundle->AuditRetired(ctx);
      },
      .AuditOperation = [owned](const Context& ctx,
                                const std::string& id) { return owned->AuditOperation(ctx, id); },
  };
}

// The configuration's profile rule around the bundle's start (the binding of the protected TUN
// configuration): the engine profile the manager hands over is read back into the profile the
// rule judges, and one that does not read is refused like any other profile.
ManagedStartOperation BindSealedProfile(ManagedStartOperation start,
                                        protectedtun::UnchangedCheck unchanged,
                                        protectedtun::Configuration configuration) {
  return [start = std::move(start), unchanged = std::move(unchanged),
          configuration = std::move(configuration)](
             const Context& ctx, const engine::EngineProfile& view,
             const std::string& session_id) -> engine::TunnelStart {
    Result<profile::Profile> parsed = profile::Parse(view.encoding);
    if (!parsed) return {nullptr, Error(protectedtun::kConfigurationUnconfirmed)};
    protectedtun::TunStart inner;
    // An empty start leaves inner empty too, so the binding below receives an empty function and
    // not a wrapper that would throw when called.
    if (start) {
      // Capturing start and view by reference relies on the bound operation being invoked within
      // the same statement below; storing inner for later would leave the references dangling. The
      // profile argument is ignored: the engine gets the original view, while the parsed profile
      // serves only the rule.
      inner = [&start, &view](const Context& c, std::string_view id,
                              const profile::Profile&) -> protectedtun::BoundTunStart {
        engine::TunnelStart started = start(c, view, std::string(id));
        return {std::move(started.tunnel), std::move(started.error)};
      };
    }
    // unchanged and configuration are passed as copies, since this closure can be called again for
    // another session and must keep its own.
    protectedtun::BoundTunStart started = protectedtun::BindPreparedTunProfile(
        std::move(inner), unchanged, configuration)(ctx, session_id, *parsed);
    return {std::move(started.tunnel), std::move(started.error)};
  };
}

}  // namespace

Result<managedtun::ManagedDNSRelayConfiguration> WindowsV1ServiceDNSConfiguration(
    const protectedtun::Configuration& configuration) {
  // Validation has to come first, because the IPv4 conversions below cannot report a bad address.
  if (!protectedtun::Validate(configuration)) return ErrProtectedAssembly;
  managedtun::ManagedDNSRelayConfiguration relay;
  relay.Enabled = true;
  relay.URL = configuration.dns_url;
  relay.Bootstrap = IPv4(configuration.dns_bootstrap_ipv4);
  relay.Probe.Name = configuration.dns_probe_name;
  // Answers keep the order of the configuration, and duplicates are not removed.
  for (const std::string& answer : configuration.dns_probe_answers_ipv4) {
    relay.Probe.Answers.push_back(IPv4(answer));
  }
  // The mode and the three switches are fixed here and do not come from the configuration.
  // NetworkOwner is left unset for the caller to fill in.
  relay.PolicyMode = static_cast<uint8_t>(managedtun::ManagedDNSPolicyMode::kWindowsV1);
  relay.NativeFiltering = true;
  relay.PersistentProtection = true;
  relay.HealthBootstrap = IPv4(configuration.health_bootstrap_ipv4);
  return relay;
}

ManagedStartOperation TraceWindowsV1ManagedStart(ManagedStartOperation start,
                                                 ServiceFailureTrace trace) {
  // An empty start stays empty, so a caller can still detect that there is nothing to run.
  if (!start) return nullptr;
  return [start = std::move(start), trace = std::move(trace)](
             const Context& ctx, const engine::EngineProfile& view,
             const std::string& session_id) -> engine::TunnelStart {
    engine::TunnelStart started = start(ctx, view, session_id);
    // The error member is a status, so false means the start failed. Successful starts are not
    // traced, and the result is returned unchanged either way.
    if (!started.error && trace) {
      std::string stage = managedtun::ManagedStartupStage(started.error.error());
      // A failure without a known stage is still traced, as "connect_unclassified".
      if (stage.empty()) stage = "unclassified";
      // The trace is best effort: a fault inside it is reported and goes no further.
      (void)GuardedCall("managed start trace", "managed_start_trace_failed", trace,
                        "connect_" + stage);
    }
    return started;
  };
}

// Puts the same conditions before and after the health check, so a healthy answer counts only if
// lease and admission outlasted it. If the lease is lost while health runs, its success is
// discarded and the refusal returned.
ManagedHealthOperation BindActiveManagedTunHealth(std::function<bool()> held,
                                                  ServiceAdmission admit,
                                                  ManagedHealthOperation health) {
  return [held = std::move(held), admit = std::move(admit), health = std::move(health)](
             const Context& ctx, const std::string& session_id) -> Status {
    const Error refused(kManagedTunHealthUnconfirmed);
    // The session id and the three functions are tested before any is called, since calling an
    // empty std::function throws.
    if (ctx.Done() || !engine::validProxyOwner(session_id) || !held || !admit || !health) {
      return refused;
    }
    // The context is tested again after admit, which may have taken long enough for the call to be
    // cancelled.
    if (!held() || !admit(ctx) || ctx.Done()) return refused;
    // A failure of the health check itself keeps its own error; the other refusals here share one.
    if (Status checked = health(ctx, session_id); !checked) return checked;
    if (ctx.Done() || !held()) return refused;
    if (!admit(ctx) || ctx.Done()) return refused;
    return OkStatus();
  };
}

// Any failed step returns the same refusal, so the underlying cause is not passed on. Nothing is
// started here: the closures do their work when the controller is used.
Result<host::Controller> PrepareManagedTunServiceController(
    std::shared_ptr<ServiceDNSOwnershipExperiment> bundle, const fsys::path& engines,
    const fsys::path& work_root, const fsys::path& data_root, ServiceAdmission admit) {
  const Error refused(kManagedTunServiceNotAdmitted);
  // The bundle is tested before its members are read. Later closures call these functions without
  // testing them again, so they must be present now.
  if (!bundle || !Held(bundle->Owner) || !bundle->Guard || !bundle->Gate || !bundle->Recover ||
      !bundle->AuditRetired || !admit || !bundle->Configuration.Enabled ||
      !bundle->Configuration.Start || !bundle->Configuration.Ownership) {
    return refused;
  }
  Result<fsys::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return refused;
  // The data folder may not be chosen freely: it has to be the platform's service data folder.
  // Engines and work root need only be absolute, which keeps them independent of the current
  // directory.
  if (!platform::SamePath(data_root, *service_data) ||
      !engines.is_absolute() || !work_root.is_absolute()) {
    return refused;
  }

  // One immutable binding is shared by the manager's callbacks and the controller's guard, so they
  // all judge by the same bundle and admission.
  auto binding = std::make_shared<const ServiceBinding>(ServiceBinding{bundle, admit});
  engine::ExperimentalOwnedTunnelConfiguration configuration;
  configuration.Enabled = bundle->Configuration.Enabled;
  configuration.Ownership = bundle->Configuration.Ownership;
  configuration.Start = [binding](const Context& ctx, const engine::EngineProfile& view,
                                  const std::string& session_id) -> engine::TunnelStart {
    // Admission is checked at the moment of starting, and a refusal returns no tunnel. The
    // bundle's start is looked up on each call, not copied during preparation.
    if (!binding->Start(ctx)) return {nullptr, Error(kManagedTunServiceNotAdmitted)};
    return binding->bundle->Configuration.Start(ctx, view, session_id);
  };
  Result<std::unique_ptr<engine::OwnedTunnelManager>> made = engine::OwnedTunnelManager::New(
      engine::ManagerOptions{engines, work_root, profile::NewEngineProfileCodec()},
      std::move(configuration), [binding](const Context& ctx) { return binding->Admission(ctx); },
      [binding](const Context& ctx) { return binding->Retired(ctx); });
  if (!made) return refused;
  // Ownership becomes shared because the recovery store's audit and the controller's closures all
  // need the manager after this function returns.
  std::shared_ptr<engine::OwnedTunnelManager> owned = std::move(*made);

  // The store's folder is made by the installation; a missing or untrusted one refuses.
  Result<service::DataDir> data = service::DataDir::Open(data_root);
  if (!data) return refused;
  // The store can be opened only once the manager exists, since its operation audit calls into it.
  Result<std::shared_ptr<host::ManagedTunRecoveryStore>> opened =
      host::ManagedTunRecoveryStore::Open(data->folder(), RecoveryAuthorities(bundle, owned));
  if (!opened) return refused;
  std::shared_ptr<host::ManagedTunRecoveryStore> store = std::move(*opened);

  const Lease owner = bundle->Owner;
  host::ManagedTunnelController tunnel{
      // The engine view the server's codec made of the request's profile.
      .Connect = [owned](const Context& ctx, const host::Profile& profile,
                         const std::string& id) -> Status {
        // A profile without an engine view fails here with its own error and never reaches the
        // manager.
        Result<engine::EngineProfile> view = host::EngineProfileOf(profile);
        if (!view) return view.error();
        return owned->Connect(ctx, *view, id);
      },
      .Reconcile = [owned](const Context& ctx,
                           const std::string& id) { return owned->Reconcile(ctx, id); },
      .Shutdown = [owned](const Context& ctx) { return owned->Shutdown(ctx); },
      .Health = BindActiveManagedTunHealth(
          [owner] { return Held(owner); }, admit,
          [owned](const Context& ctx, const std::string& id) { return owned->Health(ctx, id); }),
      .Recovery = host::managedTunRecords(store),
  };
  host::Controller controller;
  controller.Mode = host::ManagedTunnelMode{
      .Guard = [binding](const Context& ctx) -> Result<std::string> {
        // A refusal is delivered as text inside a successful result, and an empty string means
        // admitted. The specific cause, such as a failed retirement audit, is replaced by the
        // general text.
        if (!binding->Admission(ctx)) return std::string(kManagedTunServiceNotAdmitted);
        return std::string();
      },
      .ManagedTunnel = std::move(tunnel),
  };
  return controller;
}

// The context governs the preparation only; the closures built here use the context of their own
// call. Failures of the steps below are all reported as one refusal.
Result<host::Controller> PrepareSealedWindowsV1ManagedTunController(
    const Context& ctx, const fsys::path& engines, const fsys::path& work_root,
    const fsys::path& data_root, Lease owner, ServiceAdmission admit,
    std::shared_ptr<const protectedtun::SealedConfiguration> sealed, ServiceFailureTrace trace) {
  const Error refused(kServiceConfigurationNotAdmitted);
  if (ctx.Done() || !Held(owner) || !admit || !sealed || !sealed->Unchanged(ctx)) return refused;
  // Lease and context are tested again because admit may run long enough for either to change.
  if (!admit(ctx) || ctx.Done() || !Held(owner)) return refused;

  Result<managedtun::ManagedDNSRelayConfiguration> relay =
      WindowsV1ServiceDNSConfiguration(sealed->value());
  if (!relay) return refused;
  // The lease must be in the relay configuration before the bundle is prepared from it.
  relay->NetworkOwner = owner;
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> bundle = PrepareServiceDNSExperiment(
      true, engines, work_root, data_root / networkhost::recovery::kRecoveryJournalName,
      std::make_shared<managedtun::ManagedDNSRelayConfiguration>(std::move(*relay)));
  if (!bundle) return refused;

  // The check shares ownership of the sealed configuration, so it can still be asked after this
  // function returns. The profile binding and the health binding both use it.
  protectedtun::UnchangedCheck unchanged = [sealed](const Context& c) {
    return sealed->Unchanged(c);
  };
  (*bundle)->Configuration.Start = TraceWindowsV1ManagedStart(
      BindSealedProfile((*bundle)->Configuration.Start, unchanged, sealed->value()),
      std::move(trace));

  // Replaces the caller's admission for everything built below, so each later use also requires
  // the lease and an unchanged configuration. Lease and context are tested on both sides of admit.
  ServiceAdmission admission = [owner, sealed, admit](const Context& c) -> Status {
    const Error refused_use(kServiceConfigurationNotAdmitted);
    if (c.Done() || !Held(owner) || !sealed->Unchanged(c) || !admit(c)) return refused_use;
    if (c.Done() || !Held(owner)) return refused_use;
    return OkStatus();
  };
  Result<host::Controller> controller =
      PrepareManagedTunServiceController(*bundle, engines, work_root, data_root, admission);
  if (!controller) return refused;
  // The get cannot fail, because the preparation above sets this mode on success. The reference
  // points into the controller, so the health replaced below is the one returned.
  host::ManagedTunnelController& tunnel =
      std::get<host::ManagedTunnelMode>(controller->Mode).ManagedTunnel;
  protectedtun::TunHealth health;
  if (tunnel.Health) {
    // The existing health function is moved into the adapter, which only turns the id into the
    // string it expects. The member is then filled again with the outer binding, so the earlier
    // lease and admission checks still run inside it.
    health = [inner = std::move(tunnel.Health)](const Context& c, std::string_view id) {
      return inner(c, std::string(id));
    };
  }
  tunnel.Health = protectedtun::BindPreparedTunHealth(std::move(health), std::move(unchanged));
  return controller;
}

Result<host::Controller> PrepareWindowsV1ServiceController(
    const Context& ctx, const fsys::path& engines, const fsys::path& work_root,
    const fsys::path& data_root, Lease owner, ServiceAdmission admit,
    std::shared_ptr<const protectedtun::SealedConfiguration> sealed, ServiceFailureTrace trace) {
  // Tested before any other work; a set switch or a finished context gives the assembly error, not
  // the refusal used by the preparation below.
  if (ctx.Done() || DeploymentSwitchSet()) return ErrProtectedAssembly;
  return PrepareSealedWindowsV1ManagedTunController(ctx, engines, work_root, data_root,
                                                    std::move(owner), std::move(admit),
                                                    std::move(sealed), std::move(trace));
}

}  // namespace vantora::protecteddeploy
