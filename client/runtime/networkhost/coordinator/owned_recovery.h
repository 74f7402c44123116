// The owned-network recovery coordinator: after a crash, brings the DNS servers of the tunnel
// adapter, the routes and adapter intent of the last session and the egress filter back to what
// their journals recorded, in that order, under the "recover" turn of the network lifecycle.
// Each step works only from the journals, proves its result, and the run stops at the first step
// that cannot, naming it; a blocked run leaves every journal it did not prove clean.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/recovery.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::coordinator {

inline constexpr std::string_view kOwnedNetworkRecoveryScope = "owned_network_recovery";

// Everything a run needs, given by the caller.
struct OwnedNetworkRecoveryDependencies {
  std::shared_ptr<ownership::NetworkLifecycle> Lifecycle;
  // The route journal; its path also locates the adapter intent journal.
  std::shared_ptr<recovery::RecoveryJournal> Routes;
  std::shared_ptr<inventory::RouteSnapshotReader> RouteRead;
  inventory::InterfaceSnapshotFunc Interfaces;
  // One or two, one per family.
  std::vector<dns::DNSRecoveryTarget> DNS;
  // Optional: what a vanished interface left of its DNS setting.
  dns::InactiveDNSReader InactiveDNS;
  // Given together or not at all: the egress filter journal and the proof that a record's
  // filter objects are gone.
  std::shared_ptr<filter::TrafficFilterJournal> Filter;
  filter::TrafficFilterJournal::Audit FilterAbsent;
};

struct OwnedNetworkRecoveryReport {
  int64_t Schema = 1;
  std::string Scope = std::string(kOwnedNetworkRecoveryScope);
  std::string State = "blocked";                            // "clear" only at the very end
  std::optional<dns::DNSRecoverySetReport> DNS;             // once the DNS phase ran
  std::optional<recovery::AbsentLabRecoveryReport> Routes;  // once the route phase ran
  std::string Blocker;
};

// The report and its error: no error exactly when the state is "clear".
struct OwnedNetworkRecoveryResult {
  OwnedNetworkRecoveryReport report;
  Status status = OkStatus();
};

// One run. `allowDNSRestore` lets a family whose journal records an applied DNS takeover be
// written back to the setting recorded before it.
OwnedNetworkRecoveryResult RecoverOwnedNetwork(const Context& ctx,
                                               const OwnedNetworkRecoveryDependencies& deps,
                                               bool allowDNSRestore);

// {"schema","scope","state","dns"?,"routes"?,"blocker"?} in one line.
Result<std::string> OwnedNetworkRecoveryReportJSON(const OwnedNetworkRecoveryReport& report);

}  // namespace vantora::networkhost::coordinator
