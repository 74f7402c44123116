// The protection status report behind `network_protection_status`: whether a persistent crash
// guard is armed, needs review after a crash, or is absent, read from the guard journal and the
// filtering platform without taking a lock or changing anything. Activation of a protected
// tunnel is never allowed by this build, so the report always says so.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "client/runtime/host/network_control.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/inspect.h"
#include "client/runtime/networkhost/crashguard/record.h"

namespace vantora::host {

inline constexpr std::string_view kProtectionStateUnknown = "unknown";
inline constexpr std::string_view kProtectionStateDisabled = "disabled";
inline constexpr std::string_view kProtectionStateRecoveryRequired = "recovery_required";
inline constexpr std::string_view kProtectionStateArmed = "armed";

inline constexpr std::string_view kPrivilegedServiceRequired = "privileged_service_required";
inline constexpr std::string_view kProtectionInventoryUnavailable =
    "protection_inventory_unavailable";
inline constexpr std::string_view kProtectionJournalUnavailable = "protection_journal_unavailable";
inline constexpr std::string_view kProtectionStateChanged = "protection_state_changed";
inline constexpr std::string_view kProtectedPathNotConfigured = "protected_path_not_configured";
inline constexpr std::string_view kNativeAcceptanceRequired = "native_acceptance_required";
inline constexpr std::string_view kPersistentGuardRequiresExplicitReview =
    "persistent_guard_requires_explicit_review";
inline constexpr std::string_view kOrphanProtectionRequiresReview =
    "orphan_protection_requires_review";

// Where the report reads from. Every member must be set; `ProtectionSourcesOfMachine` gives the
// machine's own.
struct ProtectionSources {
  // The folder that holds network.crash-guard.json.
  std::function<Result<std::filesystem::path>()> data_folder;
  // The number of crash guard providers installed.
  std::function<Result<size_t>(const Context&)> count_guards;
  // The read-only inventory of the journaled guard.
  std::function<Result<networkhost::crashguard::CrashGuardInventory>(
      const Context&, const networkhost::crashguard::CrashGuardRecord&)>
      inspect;
};

// The Vantora folder under ProgramData, the guard providers of the filtering platform and the
// native inspection of one guard.
ProtectionSources ProtectionSourcesOfMachine();

// The report from `sources`. Never fails: a step that cannot be done gives state "unknown" with
// that step's single blocker. The journal is read before and after the firewall, so a guard
// armed or released meanwhile reads as "protection_state_changed" rather than a mixed answer.
ProtectionStatus InspectProtection(const Context& ctx, bool service,
                                   const ProtectionSources& sources);

// The report over the machine's own sources; only the service host (`service`) may give one.
ProtectionStatus inspectServiceProtection(const Context& ctx, bool service);

}  // namespace vantora::host
