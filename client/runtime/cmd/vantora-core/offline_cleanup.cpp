#include "client/runtime/cmd/vantora-core/offline_cleanup.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/elevation.h"
#include "client/runtime/platform/scm/service_control.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/service/network_mode.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/native_adapters.h"
#include "client/runtime/vuru/adapter/removal.h"
#include "client/runtime/vuru/adapter/retirement.h"
#include "client/runtime/vuru/session/settings_file.h"
#include "client/runtime/vuru/session/update_resume.h"
#include "client/runtime/vuru/session/work_files.h"

namespace vantora::core {
namespace {

namespace fsys = std::filesystem;
using networkhost::crashguard::DiscoverNativeCrashGuards;
using networkhost::crashguard::WipeNativeCrashGuards;

constexpr std::string_view kEngineWorkFolder = "engine-work";
constexpr size_t kMaxFailureCodeBytes = 80;

// The service stopped or not installed; any other state, or a status that cannot be read, keeps
// the cleanup from touching what a running host owns.
Status ServiceStopped() {
  // The service's entry is what opening it reaches; a failure there is returned as it is.
  if (Result<fsys::path> entry = platform::ServiceTablePath(platform::kVantoraServiceName);
      !entry) {
    return entry.error();
  }
  Result<platform::ServiceRecord> service = platform::QueryService(platform::kVantoraServiceName);
  if (!service) {
    if (service.error().HasWinCode(win::kErrorServiceDoesNotExist)) return OkStatus();
    // The service exists but its status cannot be read: it may be running.
    return Error::WithCause(std::string(kVuruUninstallServiceNotStopped),
                            std::string(kVuruUninstallServiceNotStopped), service.error());
  }
  if (service->status.state != platform::kServiceStopped) {
    return Error(kVuruUninstallServiceNotStopped);
  }
  return OkStatus();
}

// Nothing of an unfinished change may be on record: the route and adapter journal, both DNS
// journals and the egress filter journal, through the recovery gate.
Status JournalsClear(const Context& ctx, const fsys::path& data_root) {
  namespace nh = networkhost;
  Result<std::unique_ptr<nh::recovery::RecoveryJournal>> routes =
      nh::recovery::RecoveryJournal::New(data_root / nh::recovery::kRecoveryJournalName);
  if (!routes) return routes.error();
  Result<std::shared_ptr<nh::dns::DNSRecoveryJournal>> ipv4 =
      nh::dns::NewDNSRecoveryJournal(data_root / nh::dns::kIPv4JournalName);
  if (!ipv4) return ipv4.error();
  Result<std::shared_ptr<nh::dns::DNSRecoveryJournal>> ipv6 =
      nh::dns::NewDNSRecoveryJournal(data_root / nh::dns::kIPv6JournalName);
  if (!ipv6) return ipv6.error();
  Result<std::shared_ptr<nh::filter::TrafficFilterJournal>> egress =
      nh::filter::TrafficFilterJournal::New(data_root / nh::filter::kEgressJournalName);
  if (!egress) return egress.error();
  Result<nh::recovery::RecoveryGate> gate = nh::recovery::RecoveryGate::NewWithTrafficFilter(
      std::shared_ptr<const nh::recovery::RecoveryJournal>(std::move(*routes)), *egress,
      nh::dns::WatchDNSJournals({*ipv4, *ipv6}));
  if (!gate) return gate.error();
  return gate->Allow(ctx);
}

// The offline absence check the teardown runs twice: the adapters are removed during the first
// run only, the second only proves.
class OfflineAbsence {
 public:
  OfflineAbsence(fsys::path data_root, host::VuruEngineEnvironment env,
                 std::function<Status(const Context&, const host::VuruEngineEnvironment&)> proof,
                 bool removal)
      : data_root_(std::move(data_root)),
        env_(std::move(env)),
        proof_(std::move(proof)),
        removal_(removal),
        adapters_(engine::EngineExecutablePath(env_.engines, engine::kXray)) {}

  Status operator()(const Context& ctx) {
    if (Status clear = JournalsClear(ctx, data_root_); !clear) return clear;
    if (!proof_) return Error("vuru_engine_absence_unproven");
    if (Status absent = proof_(ctx, env_); !absent) return absent;
    if (removal_ && !removal_attempted_) {
      removal_attempted_ = true;
      Result<bool> pending = vuru::vuruUninstallAdaptersWith(ctx, adapters_);
      if (!pending) return pending.error();
      removal_pending_ = *pending;
    }
    return vuru::vuruRetireAdaptersWith(ctx, "", /*clear=*/false, adapters_);
  }

  bool removal_pending() const { return removal_pending_; }

 private:
  fsys::path data_root_;
  host::VuruEngineEnvironment env_;
  std::function<Status(const Context&, const host::VuruEngineEnvironment&)> proof_;
  bool removal_;
  vuru::vuruNativeAdapters adapters_;
  bool removal_attempted_ = false;
  bool removal_pending_ = false;
};

bool OwnFailureCode(std::string_view text) {
  if (text.size() > kMaxFailureCodeBytes || !text.starts_with("vuru_")) return false;
  for (char c : text) {
    if (c != '_' && (c < 'a' || c > 'z')) return false;
  }
  return true;
}

int PrintProof(std::ostream& out, const Status& result, const VuruOfflineCleanupOutcome& outcome) {
  out << vuruOfflineCleanupProof(result, outcome) << std::flush;
  return result ? 0 : 1;
}

}  // namespace

Status runVuruOfflineCleanupWith(VuruOfflineCleanupOutcome& outcome, const fsys::path& install,
                                 bool removal, VuruOfflineCleanupSystem system) {
  outcome = VuruOfflineCleanupOutcome{};
  Clock& clock = system.clock != nullptr ? *system.clock : Clock::System();
  const bool elevated = system.elevated ? system.elevated() : platform::IsElevated();
  if (!elevated) return Error(kVuruUninstallElevationRequired);
  if (Status stopped = ServiceStopped(); !stopped) return stopped;

  Result<fsys::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return service_data.error();
  const fsys::path data_root = *service_data;
  if (!install.is_absolute() || !service::trustedManagedOptInPath(install) ||
      !service::trustedManagedOptInPath(data_root)) {
    return Error(kVuruUninstallUntrustedPaths);
  }

  // The work folder is reached through its checked, open handle from here on.
  Result<service::DataDir> work_root = service::DataDir::Open(data_root / kEngineWorkFolder);
  if (!work_root) return work_root.error();
  // The engine's debug lines of this run also go to a file in the (now checked) data folder.
  vuru::SetVuruDebugLogFolder(data_root);
  const vuru::vuruServiceSettings settings = vuru::loadVuruSettings(work_root->folder());
  // A record that cannot be read counts as not strict.
  Result<vuru::vuruUpdateResume> resume = vuru::loadVuruUpdateResume(work_root->folder());
  const bool resume_strict = resume && resume->strictMode;
  // A strict upgrade keeps the machine protected from the old version's stop to the new one's
  // connect: the guard stays, and nothing here wipes or counts it.
  const bool strict_upgrade = !removal && (resume_strict || settings.strictMode);

  if (!strict_upgrade) {
    ScopedContext wipe = WithTimeout(Context::Background(clock), kVuruOfflineGuardWipeBudget);
    // The journals first: while one of them records an unfinished change the run fails (the
    // absence check below would refuse it too), and the guard is still what holds the machine.
    if (Status clear = JournalsClear(wipe.ctx, data_root); !clear) return clear;
    if (Result<size_t> wiped = WipeNativeCrashGuards(wipe.ctx); !wiped) return wiped.error();
  }

  const fsys::path engines = install / "engines";
  host::VuruAssemblyOptions options;
  options.engines = engines;
  options.work_root = *work_root;
  options.parts = std::move(system.parts);
  // Nothing here starts an engine: the core's binary is not run to warm a cache.
  options.parts.warm_up = nullptr;
  options.clock = &clock;
  // The session starts strict when the upgrade is, so its start-up keeps the guard it finds.
  if (strict_upgrade) options.strict_mode = true;
  const host::VuruEngineEnvironment env{.engines = engines,
                                        .work_root = work_root->path(),
                                        .marker = work_root->path() / vuru::kVuruOwnerMarkerFile,
                                        .protection = nullptr,
                                        .crash_protection = nullptr,
                                        .probe_round = nullptr,
                                        .routing_trace = nullptr};
  auto absence = std::make_shared<OfflineAbsence>(data_root, env, options.parts.absence_proof,
                                                  removal);
  Result<std::shared_ptr<host::VuruServiceSession>> session =
      host::newServiceVuruVPN(std::move(options));
  if (!session) return session.error();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();

  ScopedContext run = WithTimeout(Context::Background(clock), kVuruOfflineCleanupBudget);
  const vuru::VuruVPN::AbsenceCheck check = [absence](const Context& ctx) {
    return (*absence)(ctx);
  };
  Status result = removal ? vpn->PrepareUninstall(run.ctx, check)
                          : vpn->PrepareUpgrade(run.ctx, check, strict_upgrade);
  if (result && !strict_upgrade) {
    ScopedContext wipe = WithTimeout(run.ctx, kVuruOfflineGuardWipeBudget);
    IgnoreError(WipeNativeCrashGuards(wipe.ctx));  // the count below decides
    Result<size_t> remaining = DiscoverNativeCrashGuards(run.ctx);
    if (!remaining || *remaining > 0) {
      result = remaining ? Error(kVuruUninstallGuardAbsenceUnconfirmed)
                         : Error::WithCause(std::string(kVuruUninstallGuardAbsenceUnconfirmed),
                                            std::string(kVuruUninstallGuardAbsenceUnconfirmed),
                                            remaining.error());
    }
  }
  Status down = vpn->Shutdown(run.ctx);
  (*session)->Close();
  if (!down) result = result ? down : Status(Error::Join(result.error(), down.error()));
  if (!result) return result;
  outcome.restart_required = absence->removal_pending();
  return OkStatus();
}

Status runVuruUninstallCleanupWith(VuruOfflineCleanupOutcome& outcome,
                                   VuruOfflineCleanupSystem system) {
  outcome = VuruOfflineCleanupOutcome{};
  Result<fsys::path> install = platform::InstallDir();
  if (!install) return install.error();
  return runVuruOfflineCleanupWith(outcome, *install, /*removal=*/true, std::move(system));
}

std::string vuruOfflineCleanupFailureCode(const Error& error) {
  const std::string text = error.Text();
  if (OwnFailureCode(text)) return text;
  return std::string(kVuruOfflineCleanupFailed);
}

std::string vuruOfflineCleanupProof(const Status& result,
                                    const VuruOfflineCleanupOutcome& outcome) {
  // Keys in alphabetical order, as the object keeps them.
  nlohmann::json proof = {{"schema", 1}};
  if (!result) {
    proof["cleanupVerified"] = false;
    proof["error"] = vuruOfflineCleanupFailureCode(result.error());
    proof["protectionReleased"] = false;
    proof["rebootRequired"] = false;
    return proof.dump() + "\n";
  }
  proof["cleanupVerified"] = true;
  proof["protectionReleased"] = true;
  proof["rebootRequired"] = outcome.restart_required;
  if (outcome.restart_required) {
    proof["adapterRemoval"] = std::string(kVuruAdapterRemovalPendingReboot);
    proof["message"] = std::string(kVuruAdapterRemovalMessage);
  }
  return proof.dump() + "\n";
}

int RunUninstallCleanupVerb(std::ostream& out, VuruOfflineCleanupSystem system) {
  VuruOfflineCleanupOutcome outcome;
  const Status result = runVuruUninstallCleanupWith(outcome, std::move(system));
  return PrintProof(out, result, outcome);
}

int RunUpgradeCleanupVerb(std::string_view install, std::ostream& out,
                          VuruOfflineCleanupSystem system) {
  VuruOfflineCleanupOutcome outcome;
  const Status result =
      runVuruOfflineCleanupWith(outcome, fsys::path(install), /*removal=*/false, std::move(system));
  return PrintProof(out, result, outcome);
}

}  // namespace vantora::core
