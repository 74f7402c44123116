// One pass of vantora-guard: report on the persistent crash guard ("status") or release it
// ("release"), optionally after giving back the network state the host recorded. Every failure
// leaves its step's code in the report's blocker; nothing is cleared on a guess.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/cmd/vantora-guard/report.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::guardtool {

inline constexpr std::string_view kModeStatus = "status";
inline constexpr std::string_view kModeRelease = "release";

// The blockers, one per step that can stop a run.
inline constexpr std::string_view kBlockerInvalidMode = "invalid_mode";
inline constexpr std::string_view kBlockerConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kBlockerServiceNotStopped = "service_not_confirmed_stopped";
inline constexpr std::string_view kBlockerHostProcess = "host_process_not_confirmed_absent";
inline constexpr std::string_view kBlockerOwnerBusy = "network_owner_busy_or_unavailable";
inline constexpr std::string_view kBlockerJournalUnreadable = "guard_journal_unreadable";
inline constexpr std::string_view kBlockerInventoryUnavailable = "native_inventory_unavailable";
inline constexpr std::string_view kBlockerPolicyUnconfirmed = "guard_policy_unconfirmed";
inline constexpr std::string_view kBlockerNetworkRecovery = "owned_network_recovery_unconfirmed";
inline constexpr std::string_view kBlockerReleaseUnconfirmed = "release_unconfirmed";
inline constexpr std::string_view kBlockerNoOwnedGuard = "no_owned_guard";
inline constexpr std::string_view kBlockerOrphanGuard = "orphan_guard_requires_investigation";
inline constexpr std::string_view kBlockerOwnerClose = "network_owner_close_unconfirmed";
inline constexpr std::string_view kBlockerOperationFailed = "guard_operation_failed";

// The journals of the owned network in the data folder, and the lifecycle a release runs under.
struct OwnedNetworkJournals {
  std::shared_ptr<networkhost::ownership::NetworkLifecycle> lifecycle;
  std::shared_ptr<networkhost::recovery::RecoveryJournal> routes;
  std::shared_ptr<networkhost::dns::DNSRecoveryJournal> dns_ipv4;
  std::shared_ptr<networkhost::dns::DNSRecoveryJournal> dns_ipv6;
  std::shared_ptr<networkhost::filter::TrafficFilterJournal> filter;
};

// The owned network's journals in the data folder `data` (routes, DNS of both families, egress
// filter), each opened by its own constructor, and a new lifecycle; the first opening error.
Result<OwnedNetworkJournals> OpenOwnedNetworkJournals(const std::filesystem::path& data);

// What a run asks of the machine outside the journals and the firewall; replaced in tests.
struct GuardSteps {
  std::function<Status()> service_stopped;
  std::function<Status()> no_core_process;
  std::function<networkhost::ownership::NetworkOwnerAcquisition(const Context&)> acquire_owner;
  // Returns the machine's routes, DNS and filter to what the journals record and removes the
  // journals, or fails.
  std::function<Status(const Context&, const OwnedNetworkJournals&)> recover_network;
};

// The service and process checks, the owner lease of the data folder and the owned network
// recovery of this system.
GuardSteps NativeGuardSteps();

// Fills `report` (its mode already set) as the run goes; the error of the step that failed.
Status run(const Context& ctx, GuardReport& report, std::string_view confirmation,
           bool recover_network);
Status runWith(const Context& ctx, GuardReport& report, std::string_view confirmation,
               bool recover_network, const GuardSteps& steps);

}  // namespace vantora::guardtool
