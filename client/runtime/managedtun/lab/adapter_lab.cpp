#include "client/runtime/managedtun/lab/adapter_lab.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::managedtun::lab {
namespace {

namespace inventory = networkhost::inventory;
namespace managed = networkhost::managed;
namespace recovery = networkhost::recovery;

// Five random bytes make the ten hexadecimal digits after "VNL".
constexpr size_t kAdapterNameBytes = 5;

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
  if (exercise && !exercise(ctx, run.adapter)) report.Error = "route_exercise_failed";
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
  Result<std::filesystem::path> work = platform::CreateUniqueTempFolder(kLabWorkPrefix);
  if (!work) {
    report.Error = "workdir_failed";
    return report;
  }
  // The engine's runs leave nothing in it; a folder that is not empty stays for a look.
  struct RemoveWhenEmpty {
    std::filesystem::path path;
    ~RemoveWhenEmpty() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } work_removal{*work};
  Result<std::shared_ptr<engine::Process>> process =
      engine::NewProcess(kLabEngine, engine::EngineExecutablePath(engines, kLabEngine),
                         record->sha256, *work);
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
