// The TUN route lab: the whole journaled path of one owned route through one owned TUN adapter.
// It brings the lab adapter up (adapter_lab.h) with the adapter intent journal beside the route
// journal, binds 198.18.255.254/32 to the adapter through a journaled route session, checks that
// the route journal shows the route applied, optionally holds the route for a data-plane test,
// closes the route session, removes the adapter, and checks that both journals are clear. Its
// core, runTunRouteLab, is the machinery every TUN lab shares: each passes its own engine
// configuration and hold, and all of them report in TunRouteLabReport.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/managedtun/lab/adapter_lab.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/routes/bound_route.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kTunRouteLabScope = "isolated_tun_route";
inline constexpr std::string_view kCheckpointApplied = "applied";
inline constexpr std::string_view kLabHoldCancelled = "lab_hold_cancelled";
// Journal states of the report.
inline constexpr std::string_view kJournalNotChecked = "not_checked";
inline constexpr std::string_view kJournalUnknown = "unknown";
inline constexpr std::string_view kJournalPending = "pending";
inline constexpr std::string_view kJournalClear = "clear";
// How long the hold of the held lab keeps the route up.
inline constexpr auto kLabHold = std::chrono::seconds(15);
// How long closing the route session may take once the exercise is done; the lab's own context
// may have ended by then, and the route must still go before the adapter does.
inline constexpr auto kRouteSessionCloseBudget = std::chrono::seconds(30);

// The adapter lab's report as a TUN lab carries it before that lab has run: every member empty
// (no schema, scope or expected address either), so a report shows at once that it never ran.
inline LabReport NotRunAdapterReport() {
  LabReport report;
  report.Schema = 0;
  report.Scope.clear();
  report.ExpectedAddress.clear();
  return report;
}

struct TunRouteLabReport {
  int Schema = 1;
  std::string Scope{kTunRouteLabScope};
  bool Success = false;
  LabReport Adapter = NotRunAdapterReport();
  // Empty (its destination written as "") until the exercise binds the lab route.
  networkhost::routes::BoundRoute Route{};
  networkhost::routes::TransactionReport Apply{};
  networkhost::routes::TransactionReport Cleanup{};
  bool CheckpointVerified = false;
  bool PacketObserved = false;
  bool RoundTripVerified = false;
  bool UDPRoundTripVerified = false;
  bool DNSTransportVerified = false;
  bool DNSHijackVerified = false;
  uint16_t DNSDestinationPort = 0;
  std::optional<bool> DNSAssociationReady{};
  std::optional<bool> DNSFixtureSeen{};
  std::string DNSExchangeError{};
  std::shared_ptr<TunRouteLabReport> DNSAlternatePort{};
  std::string Journal{};
  std::string JournalState{};
  std::string AdapterJournalState{};
  std::string Error{};
};

// The report in its field order; the members that only other labs fill are left out while
// empty, "packetObserved" is always written. A route that was never bound is written with the
// empty destination.
json::Writer TunRouteLabReportJSON(const TunRouteLabReport& report);

// Runs while the lab route is up and its checkpoint verified, with the process id of the engine
// behind the adapter.
using LabHold = std::function<Status(const Context& ctx, platform::ProcessId engine)>;
// The adapter lab as the route lab runs it: with the same route journal, calling the exercise
// once the adapter is up and checkpointed.
using LabAdapterRun = std::function<LabReport(const Context& ctx,
                                              const std::filesystem::path& engines,
                                              const LabExercise& exercise)>;

// The core; only the first hold is used.
TunRouteLabReport runTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                 const std::filesystem::path& journal,
                                 const LabAdapterRun& adapter_run,
                                 const networkhost::inventory::InterfaceSnapshotFunc& interfaces,
                                 std::shared_ptr<networkhost::routes::RouteMutator> mutator,
                                 const std::vector<LabHold>& holds);

// The adapter journal check that ends every run once it started: `intent` is the load of the
// adapter intent journal (or the error that kept it from being read). A read error gives
// "unknown", a record "pending", neither "clear"; with "unknown" or "pending" the run fails,
// with "adapter_recovery_pending" unless it already has a code.
void checkAdapterJournal(TunRouteLabReport& report,
                         const Result<std::optional<networkhost::recovery::AdapterIntent>>& intent);

// The end of a run whose route journal path is refused: "journal_path_invalid" unless the run
// already has a code, the route journal not looked at ("unknown"), and the adapter journal
// check made from `adapter_intent` as every run's end makes it.
void refuseJournalPath(
    TunRouteLabReport& report, const std::filesystem::path& journal,
    const Result<std::optional<networkhost::recovery::AdapterIntent>>& adapter_intent);

// Starts a lab's report for `scope` and `journal` with no journal looked at yet, and runs the
// network preflight: false, with "network_preflight_failed", when it refuses network work.
bool startLabReport(TunRouteLabReport& report, std::string_view scope,
                    const std::filesystem::path& journal);

// A lab's verdict on the core's report: its own scope again, success only with `verified`, and
// a hold cut short named by the lab's own `not_verified` code.
void finishLabReport(TunRouteLabReport& report, std::string_view scope, bool verified,
                     std::string_view not_verified);

// The preflight, then the core with the journaled adapter lab and `make_config`, the system's
// interface snapshot and route table, and `hold` (may be empty).
TunRouteLabReport runConfiguredTunRouteLab(const Context& ctx,
                                           const std::filesystem::path& engines,
                                           const std::filesystem::path& journal,
                                           const LabConfigMaker& make_config,
                                           const LabHold& hold);
// runConfiguredTunRouteLab with labConfig.
TunRouteLabReport runDiagnosticTunRouteLab(const Context& ctx,
                                           const std::filesystem::path& engines,
                                           const std::filesystem::path& journal,
                                           const LabHold& hold);
TunRouteLabReport RunTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                 const std::filesystem::path& journal);
// The lab holding the route for 15 s, or until `ctx` ends (then "lab_hold_cancelled").
TunRouteLabReport RunHeldTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal);

}  // namespace vantora::managedtun::lab
