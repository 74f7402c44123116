/*
 * Fills the hook table of a managed start with the machine's own checks, interface waits,
 * snapshots, leased routes and health probes, and runs the start with it. StartManagedProfile
 * builds a new table for each call and hands it to startManagedProfile together with its own
 * arguments. Building the table mostly stores functions; the machine is looked at when a hook is
 * called. The options reach only the health and data-plane hooks, which keep their own copies of
 * the trusted roots. The engine loaders and the address check are hooks too, and they return
 * failures as values.
 */
#include "client/runtime/managedtun/native.h"

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/managedtun/health.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/admission.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::managedtun {
namespace {

namespace inventory = networkhost::inventory;
namespace managed = networkhost::managed;

}  // namespace

// The id is checked before anything is looked up on disk, so an unsupported engine gives the same
// error whatever the directory holds. The located process is then wrapped in an EngineProcess,
// which shares its ownership and forwards the pipeline's calls to it.
ProcessResult loadManagedProcessFor(const std::filesystem::path& engines,
                                    const std::filesystem::path& work_root,
                                    std::string_view engine_id) {
  if (engine_id != engine::kMihomo && engine_id != engine::kSingBox) {
    return engine::ErrUnavailable;
  }
  Result<std::shared_ptr<engine::Process>> process =
      engine::LocateEngine(engines, engine_id, work_root);
  if (!process) return process.error();
  return std::shared_ptr<ManagedProcess>(std::make_shared<EngineProcess>(std::move(*process)));
}

ProcessResult loadManagedProcess(const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root) {
  return loadManagedProcessFor(engines, work_root, engine::kMihomo);
}

// Walks the interfaces and returns at the first one that fails, so the row order decides which
// error is reported when several apply. The hook receives no context, so the listing runs under
// the background one and a caller's cancellation does not reach it.
Status checkManagedAddressAvailable(std::string_view device, const netaddr::Prefix& prefix) {
  const Context ctx = Context::Background();
  Result<std::vector<platform::InterfaceRow>> interfaces = platform::Interfaces(ctx);
  if (!interfaces) return interfaces.error();
  networkhost::managed::InterfaceAddresses addresses(ctx);
  for (const platform::InterfaceRow& row : *interfaces) {
    // The name is compared before this row's addresses are read, so a name clash is reported even
    // if those addresses could not be listed.
    if (row.alias == device) return inventory::ErrInterfaceIdentityUnavailable;
    Result<std::vector<platform::UnicastAddressRow>> own = addresses.Of(row.index);
    if (!own) return own.error();
    for (const platform::UnicastAddressRow& address : *own) {
      // An address or prefix length that cannot be converted fails the whole check; skipping it
      // could hide an overlap.
      Result<netaddr::Address> ip = address.address.ToAddress();
      if (!ip) return ip.error();
      Result<netaddr::Prefix> own =
          netaddr::Prefix::Make(ip->WithoutZone(), address.on_link_prefix_length);
      if (!own) return own.error();
      if (own->Overlaps(prefix)) return Error(kManagedTunSubnetOccupied);
    }
  }
  return OkStatus();
}

ManagedDependencies nativeManagedDependencies(const ManagedStartOptions& options) {
  ManagedDependencies deps;
  // The preflight runs each time the hook is called, so it reports the machine's state at the
  // start and not when the table was built.
  deps.ready = [] { return inventory::ReadyStatus(inventory::Preflight()); };
  deps.competing = managed::CheckCompetingDefaultTunnel;
  deps.ipv6Safety = inventory::CheckUnmanagedIPv6Egress;
  deps.addressAvailable = checkManagedAddressAvailable;
  deps.process = loadManagedProcess;
  deps.processFor = loadManagedProcessFor;
  deps.wait = [](const Context& ctx, std::string_view name, bool present,
                 const managed::InterfaceObserver& observer) {
    return managed::waitInterface(ctx, name, present, observer);
  };
  deps.interfaces = inventory::SnapshotInterfaces;
  // The wait for the identity to go looks through SnapshotLabInterfaces, not through the snapshot
  // that deps.interfaces uses.
  deps.identityGone = [](const Context& ctx, std::string_view id) {
    return managed::waitAdapterIdentityGone(ctx, id, inventory::SnapshotLabInterfaces);
  };
  deps.routes = [](const Context& ctx, networkhost::recovery::RecoveryJournal* journal,
                   const netaddr::Address& endpoint, const netaddr::Prefix& prefix,
                   int64_t index, std::string_view id,
                   const inventory::InterfaceSnapshotFunc& interfaces) {
    return networkhost::session::StartLeasedProfileIPv4Routes(ctx, journal, endpoint, prefix,
                                                              index, id, interfaces);
  };
  // Copied because the hooks outlive this call while `options` may be a temporary, as its default
  // argument is. Both lambdas below capture the copy by value.
  const std::optional<std::string> roots = options.trusted_roots_pem;
  deps.health = [roots](const Context& ctx, const profile::Profile& profile, int64_t port,
                        platform::ProcessId owner) {
    return checkManagedEgress(ctx, profile, port,
                              {.listener_owner = owner, .trusted_roots_pem = roots});
  };
  deps.resolveHealth = [](const Context& ctx, const profile::Profile& profile,
                          const netaddr::Address& endpoint) {
    return prepareManagedProbeTarget(ctx, profile, endpoint, SystemProbeLookup());
  };
  deps.dataPlane = [roots](const Context& ctx, const managedProbeTarget& target, int64_t index,
                           std::string_view id) {
    return checkManagedDataPlane(ctx, target, index, id, roots);
  };
  return deps;
}

ManagedStart StartManagedProfile(const Context& ctx, const profile::Profile& profile,
                                 const netaddr::Address& endpoint, int64_t port,
                                 const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root,
                                 const std::filesystem::path& journal_path,
                                 const ManagedStartOptions& options) {
  return startManagedProfile(ctx, profile, endpoint, port, engines, work_root, journal_path,
                             nativeManagedDependencies(options));
}

}  // namespace vantora::managedtun
