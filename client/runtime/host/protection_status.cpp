/*
 * Builds the protection report from two accounts of the same guard: what the journal says and what
 * the filtering platform holds. InspectProtection reads the journal, counts the guard providers,
 * inspects the journaled guard if there is one, then reads the journal again and drops the answer
 * if anything moved. Everything outside the journal is reached through ProtectionSources, so the
 * same steps can run over other sources. A step that fails ends the report at once.
 */
#include "client/runtime/host/protection_status.h"

#include <optional>
#include <string>
#include <utility>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::host {
namespace {

namespace crashguard = networkhost::crashguard;

using GuardReading = std::optional<crashguard::CrashGuardRecord>;

// Starts from a fresh status, so nothing gathered before the failure, such as the standing
// blockers, reaches the report.
ProtectionStatus FailureReport(std::string_view blocker) {
  ProtectionStatus status;
  status.state = std::string(kProtectionStateUnknown);
  status.blockers = {std::string(blocker)};
  return status;
}

}  // namespace

ProtectionSources ProtectionSourcesOfMachine() {
  ProtectionSources sources;
  sources.data_folder = []() -> Result<std::filesystem::path> {
    return platform::ServiceDataFolder();
  };
  sources.count_guards = crashguard::DiscoverNativeCrashGuards;
  // Makes a new backend for each inspection, so no backend is kept between reports.
  sources.inspect = [](const Context& ctx, const crashguard::CrashGuardRecord& record) {
    return crashguard::NewNativeCrashGuardBackend()->Inspect(ctx, record);
  };
  return sources;
}

ProtectionStatus InspectProtection(const Context& ctx, bool service,
                                   const ProtectionSources& sources) {
  // Comes before any source is called, so a host that is not the service reads neither the journal
  // nor the platform.
  if (!service) return FailureReport(kPrivilegedServiceRequired);

  Result<std::filesystem::path> folder = sources.data_folder();
  if (!folder) return FailureReport(kProtectionInventoryUnavailable);
  Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
      crashguard::CrashGuardJournal::Open(*folder / crashguard::kCrashGuardJournalName);
  if (!journal) return FailureReport(kProtectionInventoryUnavailable);

  // Success with an empty optional means that no guard is journaled, which is different from a
  // journal that cannot be read.
  Result<GuardReading> first = (*journal)->Load();
  if (!first) return FailureReport(kProtectionJournalUnavailable);
  Result<size_t> guards = sources.count_guards(ctx);
  if (!guards) return FailureReport(kProtectionInventoryUnavailable);

  ProtectionStatus status;
  status.state = std::string(kProtectionStateDisabled);
  // These two stay in each report that runs to the end, even an armed one; the branches below only
  // add to them.
  status.blockers = {std::string(kProtectedPathNotConfigured),
                     std::string(kNativeAcceptanceRequired)};
  if (first->has_value()) {
    // The first star opens the Result and the second the optional, which has just been checked.
    // For example, a complete inventory with two providers gives recovery_required, not armed.
    Result<crashguard::CrashGuardInventory> inventory = sources.inspect(ctx, **first);
    if (!inventory) return FailureReport(kProtectionInventoryUnavailable);
    // A second guard provider is one no journal accounts for: the armed guard is not the whole
    // story, so it needs review as much as a partial one.
    const bool armed = *inventory == crashguard::kInventoryComplete && *guards == 1;
    status.state = std::string(armed ? kProtectionStateArmed : kProtectionStateRecoveryRequired);
    status.blockers.emplace_back(kPersistentGuardRequiresExplicitReview);
  } else if (*guards > 0) {
    status.state = std::string(kProtectionStateRecoveryRequired);
    status.blockers.emplace_back(kOrphanProtectionRequiresReview);
  }

  // The report holds no lock: a guard armed, released or replaced while it ran shows here.
  Result<GuardReading> second = (*journal)->Load();
  // The order matters: a failed second reading must be caught before it is dereferenced. Whole
  // records are compared, so a guard replaced by another counts as a change.
  if (!second || *second != *first || !ctx.Check()) {
    return FailureReport(kProtectionStateChanged);
  }
  return status;
}

ProtectionStatus inspectServiceProtection(const Context& ctx, bool service) {
  return InspectProtection(ctx, service, ProtectionSourcesOfMachine());
}

}  // namespace vantora::host
