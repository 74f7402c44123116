#include "client/runtime/managedtun/lab/adapter_lab.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::managedtun::lab {
namespace {

namespace inventory = networkhost::inventory;
namespace managed = networkhost::managed;
namespace recovery = networkhost::recovery;

// Five random bytes make the ten hexadecimal digits after "VNL".
constexpr size_t kAdapterNameBytes = 5;

// mkdtemp's six characters after the prefix.
constexpr size_t kLabWorkSuffixLength = 6;

// The work folder of one run, by handle, with the run's lease held in it. Destroyed, it gives
// the lease up and removes the folder when the engine's runs left nothing else in it; a folder
// that is not empty stays for a look (and is not swept: its lease file is gone).
class LabWorkFolder {
 public:
  static Result<LabWorkFolder> Make() {
    Result<std::filesystem::path> made = platform::CreateUniqueTempFolder(kLabWorkPrefix);
    if (!made) return made.error();
    LabWorkFolder work;
    work.path_ = *made;
    Result<platform::ParentAndName> parent = platform::OpenParentNoFollow(*made);
    if (!parent) return parent.error();
    Result<platform::FileHandle> folder = platform::OpenInFolder(
        parent->parent, parent->name, {.access = platform::FileAccess::kRead, .folder = true});
    if (!folder) return folder.error();
    work.temp_ = std::move(parent->parent);
    work.name_ = std::move(parent->name);
    work.folder_ = std::move(*folder);
    Result<platform::FileHandle> lease = platform::OpenInFolder(
        work.folder_, kLabLeaseName,
        {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateNew});
    if (!lease) return lease.error();
    Result<platform::ByteLock> held = platform::LockByte0Exclusive(*lease);
    if (!held) return held.error();
    work.lease_ = std::move(*held);
    return work;
  }

  LabWorkFolder() = default;
  LabWorkFolder(LabWorkFolder&&) = default;
  LabWorkFolder& operator=(LabWorkFolder&&) = default;
  LabWorkFolder(const LabWorkFolder&) = delete;
  LabWorkFolder& operator=(const LabWorkFolder&) = delete;
  ~LabWorkFolder() {
    if (!folder_.valid()) return;
    // The lease's name goes first, while it is still held: a sweep that opened it meanwhile
    // finds it unlinked once it gets the lock, and leaves the folder to this run.
    // Best effort: a lease name that stays only keeps the folder (unswept) for a look.
    IgnoreError(platform::RemoveFileInFolder(folder_, kLabLeaseName));
    lease_.Release();
    folder_.Reset();
    IgnoreError(platform::RemoveEmptyFolderInFolder(temp_, name_));  // only an empty folder goes
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::FileHandle temp_;  // the temporary folder holding it
  std::string name_;
  platform::FileHandle folder_;
  platform::ByteLock lease_;
};

// True when `name` is a lab work folder's name: the prefix and mkdtemp's six characters.
bool IsLabWorkName(std::string_view name) {
  return name.size() == kLabWorkPrefix.size() + kLabWorkSuffixLength &&
         name.starts_with(kLabWorkPrefix) &&
         name.find('/') == std::string_view::npos;
}

// True when the folder `name` in `temp` is a killed run's: the caller's own, open to no one
// else, with a lease file still linked that no run holds locked.
bool KilledRunFolder(platform::HandleRef temp, std::string_view name,
                     platform::FileHandle* folder) {
  Result<platform::FileInfo> named = platform::InfoInFolder(temp, name);
  if (!named || named->type != platform::FileType::kFolder || !named->owned_by_caller ||
      named->open_to_others) {
    return false;
  }
  Result<platform::FileHandle> opened = platform::OpenInFolder(
      temp, name, {.access = platform::FileAccess::kRead, .folder = true});
  if (!opened) return false;
  Result<platform::FileInfo> info = platform::Info(*opened);
  if (!info || info->id != named->id) return false;
  Result<platform::FileHandle> lease = platform::OpenInFolder(
      *opened, kLabLeaseName, {.access = platform::FileAccess::kRead});
  if (!lease) return false;
  Result<platform::ByteLock> lock = platform::LockByte0Exclusive(*lease);
  if (!lock) return false;  // a live run holds it (33), or it cannot be told
  Result<platform::FileInfo> lease_info = platform::Info(*lease);
  if (!lease_info || lease_info->links == 0) return false;  // its run is removing it itself
  *folder = std::move(*opened);
  return true;
}

// Everything the cleanup needs of a run that got as far as arming it.
struct ArmedRun {
  std::shared_ptr<engine::Process> process;
  std::string adapter;
  std::filesystem::path route_journal;  // empty without a journal
  std::optional<recovery::AdapterIntent> intent;
  // The engine's run: the lab's own, ended by the cleanup's stop (see exerciseAdapter).
  std::optional<ScopedContext> engine_run = std::nullopt;
};

// Stops the engine, sees the adapter (and with a journal its identity) gone and clears the
// intent journal; each failure writes its code over the run's and ends the cleanup, so the
// report shows what was left behind.
void cleanupAdapterLab(const ArmedRun& run, LabReport& report) {
  ScopedContext cleanup = WithTimeout(Context::Background(), kAdapterCleanupBudget);
  if (!run.process->Stop(cleanup.ctx)) {
    report.Error = "engine_stop_failed";
    return;
  }
  if (!managed::waitInterface(cleanup.ctx, run.adapter, false)) {
    report.Error = "adapter_cleanup_unconfirmed";
    return;
  }
  report.Removed = true;
  if (!run.route_journal.empty() && run.intent) {
    if (run.intent->schema == 2 &&
        !managed::waitAdapterIdentityGone(cleanup.ctx, run.intent->interface_id,
                                          inventory::SnapshotLabInterfaces)) {
      report.Removed = false;
      report.Error = "adapter_identity_cleanup_unconfirmed";
      return;
    }
    if (!recovery::clearAdapterIntent(run.route_journal, *run.intent)) {
      report.Error = "adapter_journal_clear_failed";
      return;
    }
  }
  report.Success = report.Created && report.AddressReady && report.Error.empty();
}

// The steps after the cleanup is armed; each failure writes its code and returns.
void exerciseAdapter(const Context& ctx, ArmedRun& run, const LabExercise& exercise,
                     const LabConfigMaker& make_config, LabReport& report) {
  engine::Config config = make_config(run.adapter);
  // The engine runs until the cleanup stops it, not until the caller's context ends: a caller
  // that closes the lab mid-run must not take the adapter (and every route through it) away
  // under the exercise, which still closes what it made before the adapter goes. The caller's
  // context still ends a start in progress.
  run.engine_run.emplace(WithCancel(Context::Background(ctx.clock())));
  const uint64_t starting = ctx.OnDone([cancel = &run.engine_run->cancel] { cancel->Cancel(); });
  const Status started = run.process->Start(run.engine_run->ctx, config);
  ctx.RemoveOnDone(starting);
  // The configuration may carry the run's secrets (the controller's, a fixture's password); once
  // the engine has it, this copy goes.
  crypto::SecureWipe(std::span<char>(config.Payload));
  if (!started) {
    report.Error = "tun_start_failed";
    return;
  }
  const Status up = managed::waitInterface(
      ctx, run.adapter, true, [&](bool found, const std::vector<std::string>& addresses) {
        if (!found) return;
        report.Created = true;
        report.ObservedAddresses = addresses;
      });
  if (!up) {
    report.Error = "adapter_not_ready";
    return;
  }
  report.AddressReady = true;
  if (!run.route_journal.empty()) {
    Result<std::vector<inventory::InterfaceSnapshot>> rows = inventory::SnapshotInterfaces(ctx);
    if (!rows) {
      report.Error = "adapter_identity_snapshot_failed";
      return;
    }
    const inventory::InterfaceSnapshot* mine = nullptr;
    size_t matches = 0;
    for (const inventory::InterfaceSnapshot& row : *rows) {
      if (row.Alias != run.adapter) continue;
      mine = &row;
      ++matches;
    }
    if (matches != 1) {
      report.Error = "adapter_identity_ambiguous";
      return;
    }
    Result<recovery::AdapterIntent> checkpointed =
        recovery::checkpointAdapterIntent(ctx, run.route_journal, *run.intent, *mine);
    if (!checkpointed) {
      report.Error = "adapter_checkpoint_failed";
      return;
    }
    run.intent = *checkpointed;
    report.InterfaceID = checkpointed->interface_id;
  }
  if (exercise && !exercise(ctx, run.adapter, run.process->State().PID)) {
    report.Error = "route_exercise_failed";
  }
}

}  // namespace

json::Writer LabReportJSON(const LabReport& report) {
  json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("success", report.Success)
      .Field("created", report.Created)
      .Field("addressReady", report.AddressReady)
      .Field("expectedAddress", report.ExpectedAddress);
  if (!report.ObservedAddresses.empty()) {
    w.Field("observedAddresses", nlohmann::json(report.ObservedAddresses));
  }
  w.Field("removed", report.Removed)
      .FieldOmitEmpty("interface", report.Interface)
      .FieldOmitEmpty("interfaceId", report.InterfaceID)
      .FieldOmitEmpty("error", report.Error);
  return w;
}

engine::Config labConfig(const std::string& adapter) {
  nlohmann::ordered_json payload = {
      {"log-level", "silent"},
      {"ipv6", false},
      {"tun",
       {{"enable", true},
        {"device", adapter},
        {"stack", "system"},
        {"auto-route", false},
        {"strict-route", false},
        {"auto-detect-interface", false},
        {"inet6-address", nlohmann::ordered_json::array()},
        {"dns-hijack", nlohmann::ordered_json::array()}}},
      {"dns", {{"enable", false}, {"fake-ip-range", std::string(kLabAddress)}}},
      {"rules", {"MATCH,REJECT"}},
  };
  return engine::Config{.Engine = std::string(kLabEngine), .Payload = payload.dump()};
}

engine::Config LabConfigForValidation() { return labConfig(std::string(kValidationAdapterName)); }

int SweepKilledLabFolders(const std::filesystem::path& temp) {
  Result<platform::FileHandle> folder =
      platform::OpenNoFollow(temp, {.access = platform::FileAccess::kRead, .folder = true});
  if (!folder) return 0;
  Result<std::vector<std::string>> names = platform::ListInFolder(*folder);
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (!IsLabWorkName(name)) continue;
    platform::FileHandle work;
    if (!KilledRunFolder(*folder, name, &work)) continue;
    // The engine's private folders keep an access record beside them; it goes with them.
    std::vector<platform::FileIdentity> private_dirs;
    if (Result<std::vector<std::string>> inside = platform::ListInFolder(work)) {
      for (const std::string& entry : *inside) {
        if (!engine::IsPrivateDirName(entry)) continue;
        Result<platform::FileInfo> info = platform::InfoInFolder(work, entry);
        if (info && info->type == platform::FileType::kFolder) private_dirs.push_back(info->id);
      }
    }
    work.Reset();
    if (!platform::RemoveFolderTreeInFolder(*folder, name)) continue;  // it stays: next time
    for (const platform::FileIdentity& id : private_dirs) {
      IgnoreError(platform::ForgetSecurity(id));  // a record of a folder that is gone
    }
    ++removed;
  }
  return removed;
}

LabReport runJournaledAdapterLabConfig(const Context& ctx, const std::filesystem::path& engines,
                                       const LabExercise& exercise,
                                       const std::filesystem::path& route_journal,
                                       const LabConfigMaker& make_config) {
  LabReport report;
  if (!inventory::Preflight().Ready) {
    report.Error = "network_preflight_failed";
    return report;
  }
  Result<std::string> record_text = engine::ReadBuildRecord(engines, kLabEngine);
  if (!record_text) {
    report.Error = "engine_record_unavailable";
    return report;
  }
  Result<engine::BuildRecord> record = engine::DecodeBuildRecord(*record_text);
  if (!record || record->id != kLabEngine) {
    report.Error = "engine_record_invalid";
    return report;
  }
  Result<std::string> suffix = ids::RandomHex(kAdapterNameBytes);
  if (!suffix) {
    report.Error = "random_failed";
    return report;
  }
  ArmedRun run{.process = nullptr,
               .adapter = "VNL" + *suffix,
               .route_journal = route_journal,
               .intent = std::nullopt};
  report.Interface = run.adapter;
  Result<std::vector<platform::InterfaceRow>> interfaces = platform::Interfaces(ctx);
  if (!interfaces) {
    report.Error = "inventory_failed";
    return report;
  }
  for (const platform::InterfaceRow& row : *interfaces) {
    if (row.alias == run.adapter) {
      report.Error = "interface_collision";
      return report;
    }
  }
  // A run killed before its cleanup left its work folder (and the engine's private folder in
  // it) behind; the next run takes those away.
  if (Result<std::filesystem::path> temp = platform::KnownFolder(platform::KnownFolderId::kTemp)) {
    SweepKilledLabFolders(*temp);
  }
  Result<LabWorkFolder> work = LabWorkFolder::Make();
  if (!work) {
    report.Error = "workdir_failed";
    return report;
  }
  Result<std::shared_ptr<engine::Process>> process =
      engine::NewProcess(kLabEngine, engine::EngineExecutablePath(engines, kLabEngine),
                         record->sha256, work->path());
  if (!process) {
    report.Error = "engine_verification_failed";
    return report;
  }
  run.process = *process;
  if (!route_journal.empty()) {
    Result<recovery::AdapterIntent> intent =
        recovery::beginAdapterIntent(route_journal, run.adapter);
    if (!intent) {
      report.Error = "adapter_journal_publish_failed";
      return report;
    }
    run.intent = *intent;
  }
  exerciseAdapter(ctx, run, exercise, make_config, report);
  cleanupAdapterLab(run, report);
  return report;
}

LabReport runJournaledAdapterLab(const Context& ctx, const std::filesystem::path& engines,
                                 const LabExercise& exercise,
                                 const std::filesystem::path& route_journal) {
  return runJournaledAdapterLabConfig(ctx, engines, exercise, route_journal, labConfig);
}

LabReport runAdapterLab(const Context& ctx, const std::filesystem::path& engines,
                        const LabExercise& exercise) {
  return runJournaledAdapterLab(ctx, engines, exercise, {});
}

LabReport RunLab(const Context& ctx, const std::filesystem::path& engines) {
  return runAdapterLab(ctx, engines, nullptr);
}

}  // namespace vantora::managedtun::lab
