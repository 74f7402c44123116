/*
 * Builds the bundle with which a service runs its managed tunnel sessions: the session start, the
 * gate over the recovery journals, the recovery run, an audit and, under persistent protection,
 * the crash guard. PrepareServiceDNSExperiment opens the route, DNS and optional filter journals
 * in the service data folder and hands the same lifecycle and journals to these parts, so that
 * they work on one shared state. A session starts through StartSession, which reads the fixed
 * StartParts, finds the endpoint, reserves ports and picks one of four starters. Preparation stops
 * at the first error and returns no bundle.
 */
#include "client/runtime/protected/service_dns_ownership.h"

#include <utility>
#include <vector>

#include "client/runtime/managedtun/shared.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/dns/inactive_system.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/managed_session_ownership.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/profile.h"

namespace vantora::protecteddeploy {
namespace {

namespace fsys = std::filesystem;
namespace coordinator = networkhost::coordinator;
namespace crashguard = networkhost::crashguard;
namespace dns = networkhost::dns;
namespace filter = networkhost::filter;
namespace ownership = networkhost::ownership;
namespace recovery = networkhost::recovery;

// What one session start needs; fixed when the bundle is built.
struct StartParts {
  // True exactly when `guard` is set; Endpoint relies on this and uses `guard` without a null
  // check.
  bool guarded = false;
  std::shared_ptr<crashguard::CrashGuardController> guard;
  std::shared_ptr<const managedtun::ManagedDNSRelayConfiguration> relay;
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle;
  std::vector<dns::DNSRecoveryTarget> targets;
  std::shared_ptr<filter::TrafficFilterJournal> filter;
  fsys::path engines;
  fsys::path work_root;
  fsys::path route_journal;
  ServiceDNSStarters starters;
};

// The server's address: under the crash guard only a global unicast IPv4 literal (nothing is
// looked up while the guard blocks the network); otherwise the first public IPv4 address the
// lookup gives within its budget.
Result<netaddr::Address> Endpoint(const Context& ctx, const StartParts& parts,
                                  const profile::Profile& profile) {
  if (parts.guarded) {
    if (Status verified = parts.guard->VerifyBeforeTunnel(ctx); !verified) return verified.error();
    Result<netaddr::Address> literal = netaddr::Address::Parse(profile.Server.Host);
    if (!literal || !managedtun::IsGlobalUnicastIPv4(*literal)) {
      // A host name such as example.com does not parse as an address and gets the same error as an
      // address outside the accepted range.
      return Error(kPersistentEndpointLiteralRequired);
    }
    return *literal;
  }
  ScopedContext lookup = WithTimeout(ctx, managedtun::kEndpointLookupBudget);
  return managedtun::resolveManagedEndpoint(lookup.ctx, profile.Server.Host, parts.starters.Lookup);
}

// Works from the encoded profile and not from other fields of `view`, and refuses a profile whose
// TUN section is absent or disabled before it looks up an address or reserves a port.
engine::TunnelStart StartSession(const StartParts& parts, const Context& ctx,
                                 const engine::EngineProfile& view, const std::string& session_id) {
  Result<profile::Profile> parsed = profile::Parse(view.encoding);
  if (!parsed) return {nullptr, parsed.error()};
  const profile::Profile& profile = *parsed;
  if (!profile.Tun || !profile.Tun->Enabled) {
    return {nullptr, Error(managedtun::kTunProfileRequired)};
  }
  Result<netaddr::Address> endpoint = Endpoint(ctx, parts, profile);
  if (!endpoint) return {nullptr, endpoint.error()};
  const bool nimbar = profile.Engine == profile::kEngineNimbar;
  // One port for a single engine, two for nimbar, and one more for a relay: nimbar with a relay
  // takes 2 + 1 = 3, a single engine without one takes 1.
  const int count = (nimbar ? 2 : 1) + (parts.relay ? 1 : 0);
  Result<std::vector<int>> ports = parts.starters.ReservePorts(count);
  if (!ports) return {nullptr, ports.error()};
  // The branches below index up to p[2] without a check, so the number of ports must match
  // exactly.
  if (ports->size() != size_t(count)) {
    return {nullptr, Error(managedtun::kManagedProxyPortUnavailable)};
  }
  const std::vector<int>& p = *ports;

  // Gives the started session the same lifecycle, DNS targets and filter journal that recovery
  // uses, so its stop and a later recovery work on the same records.
  managedtun::ManagedDNSStopBinding binding;
  binding.Lifecycle = parts.lifecycle;
  binding.SessionID = session_id;
  binding.Targets = parts.targets;
  binding.InactiveDNS = dns::SnapshotInactiveDNS;
  binding.FilterJournal = parts.filter;

  const ServiceDNSStarters& s = parts.starters;
  managedtun::ManagedStart started;
  if (nimbar && parts.relay) {
    started = s.NimbarRelay(ctx, profile, *endpoint, p[0], p[1], p[2], parts.engines,
                            parts.work_root, parts.route_journal, binding, *parts.relay);
  } else if (nimbar) {
    started = s.NimbarStop(ctx, profile, *endpoint, p[0], p[1], parts.engines, parts.work_root,
                           parts.route_journal, binding, {});
  } else if (profile.Engine != profile::kEngineMihomo &&
             profile.Engine != profile::kEngineSingBox) {
    // Both nimbar cases are handled above, so what arrives here is neither nimbar nor one of the
    // two single engines and has no starter.
    return {nullptr, profile::ErrInvalid()};
  } else if (parts.relay) {
    started = s.SingleRelay(ctx, profile, *endpoint, p[0], p[1], parts.engines, parts.work_root,
                            parts.route_journal, binding, *parts.relay);
  } else {
    started = s.SingleStop(ctx, profile, *endpoint, p[0], parts.engines, parts.work_root,
                           parts.route_journal, binding, {});
  }
  // A session is passed on even if an error came with it, so that the caller holds it and can
  // still stop it.
  if (started.session) return {started.session, started.error};
  // A success status without a session is turned into an error; otherwise the caller would see
  // success and have nothing to stop.
  if (started.error) return {nullptr, Error(managedtun::kTunStartMissingSession)};
  return {nullptr, started.error};
}

}  // namespace

// StartSession calls its starters, the lookup and the port reservation through this table, so
// other functions can stand in for these. The designated initialisers must follow the order of the
// struct's fields.
ServiceDNSStarters NativeServiceDNSStarters() {
  return ServiceDNSStarters{
      .NimbarRelay = managedtun::StartManagedNimbarProfileWithDNSRelay,
      .SingleRelay = managedtun::StartManagedProfileWithDNSRelay,
      .NimbarStop = managedtun::StartManagedNimbarProfileWithDNSStop,
      .SingleStop = managedtun::StartManagedProfileWithDNSStop,
      .Lookup =
          [](const Context& ctx, std::string_view host) {
            return platform::namelookup::Resolve(ctx, host, platform::namelookup::Family::kIPv4);
          },
      .ReservePorts = managedtun::reserveManagedPorts,
  };
}

// May change the object behind `relay`: it fills in the filter journal path and the crash guard
// journal, and the same object is later passed to the relay starters. After an error there is no
// bundle, though these fields may already be set.
Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> PrepareServiceDNSExperiment(
    bool enabled, const fsys::path& engines, const fsys::path& work_root,
    const fsys::path& route_journal,
    std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay, ServiceDNSStarters starters) {
  if (!enabled) return Error(kDNSOwnershipNotAdmitted);
  Result<fsys::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return service_data.error();
  const fsys::path data = *service_data;
  // The caller's route journal path must name the journal in the service data folder, because the
  // session and recovery have to use one file.
  if (!data.is_absolute() ||
      !platform::SamePath(route_journal, data / recovery::kRecoveryJournalName)) {
    return Error(kDNSOwnershipPathsInvalid);
  }

  Result<std::unique_ptr<recovery::RecoveryJournal>> made_routes =
      recovery::RecoveryJournal::New(route_journal);
  if (!made_routes) return made_routes.error();
  std::shared_ptr<recovery::RecoveryJournal> routes = std::move(*made_routes);
  Result<std::shared_ptr<dns::DNSRecoveryJournal>> dns4 =
      dns::NewDNSRecoveryJournal(data / dns::kIPv4JournalName);
  if (!dns4) return dns4.error();
  Result<std::shared_ptr<dns::DNSRecoveryJournal>> dns6 =
      dns::NewDNSRecoveryJournal(data / dns::kIPv6JournalName);
  if (!dns6) return dns6.error();
  // One lifecycle serves the whole bundle: session ownership, the crash guard, recovery and the
  // audit all get this object, so a turn taken by one is known to the others.
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle = ownership::NewNetworkLifecycle();

  std::shared_ptr<filter::TrafficFilterJournal> filter_journal;
  if (relay && relay->NativeFiltering) {
    const fsys::path expected = data / filter::kEgressJournalName;
    // Filtering that is already set is refused next to NativeFiltering. An empty journal path is
    // filled in below; a given one is accepted only if it is the expected path.
    if (relay->Filtering || (!relay->FilterJournalPath.empty() &&
                             !platform::SamePath(relay->FilterJournalPath, expected))) {
      return Error(kFilterOwnershipPathsInvalid);
    }
    relay->FilterJournalPath = expected;
    Result<std::shared_ptr<filter::TrafficFilterJournal>> made =
        filter::TrafficFilterJournal::New(expected);
    if (!made) return made.error();
    filter_journal = std::move(*made);
  }

  const std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> dns_journals = {*dns4, *dns6};
  Result<std::shared_ptr<networkhost::managed::ManagedSessionOwnership>> session_ownership =
      filter_journal
          ? networkhost::managed::NewManagedSessionOwnershipWithTrafficFilter(
                lifecycle, routes, filter_journal, dns_journals)
          : networkhost::managed::NewManagedSessionOwnership(lifecycle, routes, dns_journals);
  if (!session_ownership) return session_ownership.error();
  // The gate gets the same journals as the session ownership, with the filter journal included
  // only when there is one.
  Result<recovery::RecoveryGate> made_gate =
      filter_journal
          ? recovery::RecoveryGate::NewWithTrafficFilter(routes, filter_journal,
                                                         dns::WatchDNSJournals(dns_journals))
          : recovery::RecoveryGate::NewWithDNS(routes, dns::WatchDNSJournals(dns_journals));
  if (!made_gate) return made_gate.error();
  auto gate = std::make_shared<const recovery::RecoveryGate>(std::move(*made_gate));

  auto mutator = std::make_shared<dns::SystemDNSMutator>();
  std::vector<dns::DNSRecoveryTarget> targets = {
      dns::DNSRecoveryTarget{std::string(dns::kFamilyIPv4), *dns4, mutator},
      dns::DNSRecoveryTarget{std::string(dns::kFamilyIPv6), *dns6, mutator}};
  auto bundle = std::make_shared<ServiceDNSOwnershipExperiment>();
  bundle->Gate = gate;

  if (relay && relay->PersistentProtection) {
    // The guard's backend is built over this lease, so it must be held before the guard journal is
    // opened.
    if (!relay->NetworkOwner || !relay->NetworkOwner->Held()) {
      return Error(kNetworkOwnerLeaseRequired);
    }
    bundle->Owner = relay->NetworkOwner;
    if (!relay->NativeFiltering) return Error(kPersistentFilteringRequired);
    const fsys::path guard_path = data / crashguard::kCrashGuardJournalName;
    // A journal already on the relay serves only for this path check; the one opened below
    // replaces it and goes to the controller.
    if (relay->CrashGuardJournal &&
        !platform::SamePath(relay->CrashGuardJournal->Path(), guard_path)) {
      return Error(kCrashGuardPathInvalid);
    }
    Result<std::unique_ptr<crashguard::CrashGuardJournal>> guard_journal =
        crashguard::CrashGuardJournal::Open(guard_path);
    if (!guard_journal) return guard_journal.error();
    relay->CrashGuardJournal = std::move(*guard_journal);
    std::shared_ptr<crashguard::CrashGuardBackend> backend =
        crashguard::NewOwnedNativeCrashGuardBackend(bundle->Owner);
    Result<std::unique_ptr<crashguard::CrashGuardController>> guard =
        crashguard::CrashGuardController::New(lifecycle, gate, relay->CrashGuardJournal, backend);
    if (!guard) return guard.error();
    bundle->Guard = std::move(*guard);
  } else if (relay && relay->CrashGuardJournal) {
    // Without persistent protection no guard would be built to use this journal, so the
    // combination is refused rather than ignored.
    return Error(kCrashGuardNotAdmitted);
  }

  // Made after the guard branch, since it takes the final guard and relay. The start function
  // holds these parts rather than the bundle, so the bundle does not keep itself alive.
  auto parts = std::make_shared<const StartParts>(StartParts{
      .guarded = bundle->Guard != nullptr,
      .guard = bundle->Guard,
      .relay = relay,
      .lifecycle = lifecycle,
      .targets = targets,
      .filter = filter_journal,
      .engines = engines,
      .work_root = work_root,
      .route_journal = route_journal,
      .starters = std::move(starters),
  });
  bundle->Configuration.Enabled = true;
  bundle->Configuration.Start = [parts](const Context& ctx, const engine::EngineProfile& view,
                                        const std::string& session_id) {
    return StartSession(*parts, ctx, view, session_id);
  };
  bundle->Configuration.Ownership = std::move(*session_ownership);

  coordinator::OwnedNetworkRecoveryDependencies deps;
  deps.Lifecycle = lifecycle;
  deps.Routes = routes;
  deps.RouteRead = std::make_shared<networkhost::routes::SystemRouteMutator>();
  deps.Interfaces = networkhost::inventory::SnapshotLabInterfaces;
  deps.DNS = targets;
  deps.InactiveDNS = dns::SnapshotInactiveDNS;
  deps.Filter = filter_journal;
  if (filter_journal) deps.FilterAbsent = coordinator::SnapshotDynamicTrafficFilterAbsence;
  bundle->Recover = [deps](const Context& ctx, bool allow_dns_restore) {
    return coordinator::RecoverOwnedNetwork(ctx, deps, allow_dns_restore);
  };

  bundle->AuditRetired = [owner = bundle->Owner, lifecycle, gate](const Context& ctx) -> Status {
    // `Owner` is set only under persistent protection, so without it this audit ends at the lease
    // error each time.
    if (!owner || !owner->Held()) return Error(kNetworkOwnerLeaseRequired);
    Result<std::unique_ptr<ownership::NetworkLifecycleLease>> turn =
        lifecycle->Begin(ctx, ownership::kLifecycleRecover);
    if (!turn) return turn.error();
    // The gate's answer is taken inside the recover turn and stored, so that the turn can be
    // released before the answer is returned.
    const Status allowed = gate->Allow(ctx);
    (*turn)->Release();
    return allowed;
  };
  return bundle;
}

}  // namespace vantora::protecteddeploy
