// The installer's offline cleanup, run once, elevated, while the service is stopped: before an
// uninstall (--vuru-uninstall-cleanup) and before an upgrade replaces the programs
// (--vuru-upgrade-cleanup <install folder>). It builds the service's VPN session over the engine
// work folder, proves that the session left nothing behind (no journal pending, no engine, no
// engine adapter carrying anything), releases the crash guard unless a strict upgrade keeps the
// machine protected across it, removes the engine's adapters at uninstall, and prints a proof
// the installer reads before it goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/runtime/host/vuru_assembly.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::core {

inline constexpr std::string_view kVuruUninstallElevationRequired =
    "vuru_uninstall_elevation_required";
inline constexpr std::string_view kVuruUninstallServiceNotStopped =
    "vuru_uninstall_service_not_stopped";
inline constexpr std::string_view kVuruUninstallUntrustedPaths = "vuru_uninstall_untrusted_paths";
inline constexpr std::string_view kVuruUninstallGuardAbsenceUnconfirmed =
    "vuru_uninstall_guard_absence_unconfirmed";
// What the proof says for a failure whose text is not one of the cleanup's own codes.
inline constexpr std::string_view kVuruOfflineCleanupFailed = "vuru_offline_cleanup_failed";

// The proof's words for an adapter whose removal waits for the restart.
inline constexpr std::string_view kVuruAdapterRemovalPendingReboot = "pending_reboot";
inline constexpr std::string_view kVuruAdapterRemovalMessage =
    "Адаптер удалится после перезагрузки";

// The limit of each wipe of the crash guard before the session is built, and of everything the
// run does once the session exists.
inline constexpr Duration kVuruOfflineGuardWipeBudget = std::chrono::seconds(15);
inline constexpr Duration kVuruOfflineCleanupBudget = std::chrono::seconds(120);

// What a run found besides its result.
struct VuruOfflineCleanupOutcome {
  // An engine adapter's removal waits for the next restart (set on success only).
  bool restart_required = false;
};

// The parts of the machine the run reaches that a test replaces.
struct VuruOfflineCleanupSystem {
  std::function<bool()> elevated;     // platform::IsElevated when empty
  host::VuruAssemblyParts parts = host::DefaultVuruAssemblyParts();
  Clock* clock = nullptr;             // the system clock when null
};

// runVuruOfflineCleanupWith: elevation; the service VantoraNetworkHost stopped or not installed
// (a service whose status cannot be read counts as not stopped);
// an absolute, trusted install folder and a trusted data root (ProgramData\Vantora); a strict
// upgrade when `removal` is off and the settings or the update resume record say strict. Unless
// strict upgrade: every crash-guard object wiped (15 s). Then the service's session over
// <install>\engines and the work root, torn down for the uninstall or the upgrade with the
// offline absence check (journals through the recovery gate, the engine's read-only proof, at
// uninstall the adapters' removal once, then the read-only retirement of every engine adapter),
// and shut down on every way out (its error joined). Unless strict upgrade, no crash-guard object
// may remain afterwards. Everything after the session is built runs within 120 s.
Status runVuruOfflineCleanupWith(VuruOfflineCleanupOutcome& outcome,
                                 const std::filesystem::path& install, bool removal,
                                 VuruOfflineCleanupSystem system = {});
// The uninstall: the folder of the running executable, adapters removed.
Status runVuruUninstallCleanupWith(VuruOfflineCleanupOutcome& outcome,
                                   VuruOfflineCleanupSystem system = {});

// The code the proof reports for a failure: its text when that is at most 80 bytes, begins with
// "vuru_" and holds only "_" and "a" to "z"; kVuruOfflineCleanupFailed otherwise.
std::string vuruOfflineCleanupFailureCode(const Error& error);

// The proof: one JSON object, keys in alphabetical order, then a line feed. `protectionReleased`
// is true on every success (a strict upgrade that keeps the guard included: the installer's
// contract is that the cleanup succeeded, and the new version takes the guard over) and false
// after a failure.
std::string vuruOfflineCleanupProof(const Status& result, const VuruOfflineCleanupOutcome& outcome);

// The verbs: print the proof on `out`; 0 after a success, 1 after a failure.
int RunUninstallCleanupVerb(std::ostream& out, VuruOfflineCleanupSystem system = {});
int RunUpgradeCleanupVerb(std::string_view install, std::ostream& out,
                          VuruOfflineCleanupSystem system = {});

}  // namespace vantora::core
