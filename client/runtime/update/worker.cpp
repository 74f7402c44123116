/*
 * Carries one staged update job from hand-off to final state. RunWorker finds the staging folder,
 * fills in default callbacks and hands both to a WorkerRun, whose Run takes the lock, loads the
 * job record and checks it against the stored state before doing any work. Until that match is
 * made, a refusal returns a code and leaves the stored state alone; later checks record their
 * failure through workerFail. Once the installer may have run, failAndRelaunchUI also brings the
 * interface back. The stored state is read afresh for each update of it, and the job identifier in
 * it decides whether this worker may still write.
 */
#include "client/runtime/update/worker.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/handoff.h"
#include "client/runtime/update/manager.h"
#include "client/runtime/update/relaunch.h"
#include "client/runtime/update/staging.h"

namespace vantora::update {
namespace {

constexpr std::string_view kEngineWorkFolder = "engine-work";
constexpr std::string_view kResumeFile = "update-resume.json";
// Sits in the same folder as the resume file, so the final rename stays within one directory.
constexpr std::string_view kResumeTemp = ".update-resume.tmp";
constexpr std::string_view kOwnerMarker = "vuru-vpn.owner.json";
constexpr std::string_view kSessionSettings = "vuru-settings.json";
constexpr size_t kSettingsLimit = 64 * 1024;
constexpr Duration kServiceStartWindow = std::chrono::seconds(30);
// With the 30 second window this allows about 120 polls at most.
constexpr Duration kServicePoll = std::chrono::milliseconds(250);

// 1 to 64 characters of [a-z0-9_], else "update_failed".
std::string safeFailureCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return "update_failed";
  for (char c : code) {
    // "installer_failed" passes unchanged, while "Installer" is replaced as a whole at its capital
    // I.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "update_failed";
  }
  return std::string(code);
}

// The one worker run: its backend, its job and what it has proven so far.
class WorkerRun {
 public:
  WorkerRun(const WorkerOptions& options, std::filesystem::path staging)
      : options_(options), staging_(std::move(staging)) {}

  Status Run(std::string_view expected);

 private:
  // Writes `status` while the stored job is ours.
  Status setWorkerStatus(const JobStatus& status) {
    // Reading first keeps the checkpoint and the other stored fields, since WriteState takes the
    // whole state and just the status is replaced here.
    Result<StoredState> state = backend_->ReadState(ctx_);
    if (!state || state->Status.JobID != record_.jobId) {
      return CodeError("update_state_unavailable");
    }
    state->Status = status;
    return backend_->WriteState(ctx_, *state);
  }

  // Stores the failure and returns its reduced code. If the state can't be read or belongs to
  // another job, nothing is written or logged, but the caller still gets the code. A failed write
  // is ignored, so the original reason isn't hidden by a second error. Version and checkpoint stay
  // as they were.
  Error workerFail(std::string_view code) {
    const std::string reduced = safeFailureCode(code);
    Result<StoredState> state = backend_->ReadState(ctx_);
    if (state && state->Status.JobID == record_.jobId) {
      state->Status.State = std::string(kStateFailed);
      state->Status.Progress = 0;
      state->Status.ErrorCode = reduced;
      IgnoreError(backend_->WriteState(ctx_, *state));
      backend_->LogUpdate("failed:" + reduced, state->Status.Version, state->checkpoint.Sequence);
    }
    return CodeError(reduced);
  }

  Status relaunch() {
    return options_.launch_ui(
        record_.sessionId, record_.ownerSid,
        std::filesystem::path(record_.installRoot) / platform::ExecutableName("vantora_client.exe"),
        record_.installRoot);
  }

  // The failure is stored before the interface is started. How the relaunch goes affects the log
  // alone; the caller gets the code of the update failure either way.
  Error failAndRelaunchUI(std::string_view code) {
    Error failed = workerFail(code);
    if (relaunch()) {
      backend_->LogUpdate("ui_restarted_after_failure", "", 0);
    } else {
      backend_->LogUpdate("ui_restart_failed", "", 0);
    }
    return failed;
  }

  Status runSetup(const Context& ctx);

  // A reference, so the options must outlive the run; RunWorker keeps its filled copy on the stack
  // for that long.
  const WorkerOptions& options_;
  std::filesystem::path staging_;
  // Null until Run has tried to read the job record, so the helpers above must not be called
  // before then.
  std::unique_ptr<WindowsBackend> backend_;
  workerJobRecord record_;
  Context ctx_ = Context::Background();
};

// Starts the installer and waits for it under the caller's deadline.
// "setup_environment_unavailable" is returned only before anything was started, and Run relies on
// that distinction. A failed start, a failed wait and a nonzero exit code all become
// "installer_failed".
Status WorkerRun::runSetup(const Context& ctx) {
  Result<std::vector<std::string>> env = serviceWorkerEnvironment(staging_ / kSetupTempFolder);
  if (!env) return CodeError("setup_environment_unavailable");
  // The installer is a Windows image: started the way the platform starts one.
  std::vector<std::string> argv = platform::ImageCommand(staging_ / kArtifactFile);
  for (std::string& arg : InstallerArguments(record_.ownerSid)) argv.push_back(std::move(arg));
  platform::SpawnOptions spawn = QuietProcess(std::move(argv), std::move(*env));
  // At the deadline the installer is killed.
  spawn.kill_on_context_end = true;
  Result<platform::Child> child = platform::Spawn(ctx, std::move(spawn));
  if (!child) return CodeError("installer_failed");
  Result<platform::ExitInfo> exit = platform::Wait(*child, ctx);
  if (!exit || exit->exit_code != 0) return CodeError("installer_failed");
  return {};
}

Status WorkerRun::Run(std::string_view expected) {
  if (!validJobID(expected) || !options_.process_trusted(staging_)) {
    return CodeError("update_worker_identity_invalid");
  }
  // Comes before the lock, the job record and the envelope are opened, so the folder's protection
  // is in place when they are used.
  if (!protectUpdateDirectory(staging_)) return CodeError("update_staging_acl_failed");
  // Held until the process ends: a second worker finds it taken.
  const std::filesystem::path lock_path = staging_ / kWorkerLockFile;
  {
    // The inner block ends this handle's life before the lock is taken by path. An existing lock
    // file is reused, and the cleanup at the end of a run leaves it in place.
    Result<platform::FileHandle> made =
        platform::OpenNoFollow(lock_path, {.access = platform::FileAccess::kReadWrite,
                                           .create = platform::FileCreate::kOpenOrCreate});
    if (!made || !protectPathDACL(lock_path)) return CodeError("update_worker_already_running");
  }
  Result<platform::ByteLock> lock = platform::LockByte0Exclusive(lock_path);
  if (!lock) return CodeError("update_worker_already_running");

  const std::filesystem::path data_root = staging_.parent_path();
  Result<workerJobRecord> record = readWorkerJob(staging_ / kWorkerJobFile);
  BackendOptions backend_options = options_.backend;
  // Built even when the record could not be read, with an empty install root, because the refusal
  // below still has to be logged.
  backend_ = std::make_unique<WindowsBackend>(record ? record->installRoot : std::string(),
                                              data_root, std::move(backend_options));
  if (!record) {
    backend_->LogUpdate("worker_job_invalid", "", 0);
    return record.error();
  }
  record_ = *record;

  // Only the current job: the record's, and the one the state says is installing.
  Result<StoredState> state = backend_->ReadState(ctx_);
  // A finished run leaves the state at completed or failed, so running the same job again stops
  // here. The stored state isn't marked failed, as it may describe another job.
  if (record_.jobId != expected || !state || state->Status.JobID != record_.jobId ||
      state->Status.State != kStateInstalling) {
    backend_->LogUpdate("worker_replay_denied", "", 0);
    return CodeError("update_worker_not_current");
  }
  const Checkpoint checkpoint = state->checkpoint;

  // The job is now known to be the current one, so failures from here on may be written to its
  // state. The installation must still match what the record expected.
  Result<Installation> installed = backend_->ReadInstallation(ctx_);
  if (!installed || installed->Version != record_.expectedInstalledVersion ||
      installed->Channel != record_.channel || installed->Arch != record_.arch ||
      installed->OwnerSID != record_.ownerSid) {
    return workerFail("installed_metadata_changed");
  }
  Result<std::string> envelope = readBoundedFile(staging_ / kEnvelopeFile, maxEnvelopeBytes);
  if (!envelope) return workerFail("manifest_unavailable");
  VerifyOptions verify;
  verify.Platform = "windows";
  verify.Arch = record_.arch;
  verify.Channel = record_.channel;
  verify.InstalledVersion = record_.expectedInstalledVersion;
  verify.Now = options_.now();
  // The floor is at least 1: with no checkpoint yet, sequence 0 gives a floor of 1, while a stored
  // sequence of 8 gives 8.
  verify.SequenceFloor = std::max<int64_t>(checkpoint.Sequence, 1);
  verify.PreviousSequence = checkpoint.Sequence;
  verify.PreviousPayloadSHA256 = checkpoint.PayloadSHA256;
  verify.PreviousAcceptedAt = checkpoint.AcceptedAt;
  Result<Manifest> manifest = VerifyManifest(*envelope, verify, options_.keyring);
  if (!manifest) return workerFail(symbolicError(manifest.error(), "manifest_rejected"));
  if (manifest->Version.empty() || !validArtifactURL(manifest->URL, "windows")) {
    return workerFail("manifest_url_invalid");
  }
  const std::string& version = manifest->Version;
  if (Status s = setWorkerStatus({record_.jobId, std::string(kStateVerifying), 82, version, ""});
      !s) {
    return s;
  }

  // Open until the worker ends: the installer proven is the installer run.
  Result<platform::FileHandle> artifact = openImmutableArtifact(staging_ / kArtifactFile);
  if (!artifact) return workerFail("artifact_open_failed");
  // Size and hash are checked through the open handle rather than by path, the size first because
  // it spares hashing a file of the wrong length.
  if (Status s = ensureFileSize(*artifact, manifest->Size); !s) {
    return workerFail(symbolicError(s.error(), "artifact_size_mismatch"));
  }
  if (Status s = hashOpenFile(*artifact, manifest->Size, manifest->SHA256); !s) {
    return workerFail(symbolicError(s.error(), "artifact_hash_mismatch"));
  }
  // One deadline covers the signature check and the installer together: if the check takes 1 of
  // the 25 minutes, at most 24 are left for setup.
  ScopedContext deadline = WithTimeout(ctx_, kInstallerDeadline);
  if (!verifyAuthenticode(deadline.ctx, staging_ / kArtifactFile, backend_->signerPin())) {
    return workerFail("artifact_signature_invalid");
  }
  if (Status s = setWorkerStatus({record_.jobId, std::string(kStateInstalling), 90, version, ""});
      !s) {
    return s;
  }
  if (!protectUpdateDirectory(staging_ / kSetupTempFolder))
    return workerFail("setup_temp_unavailable");
  // Must come before runSetup: the record is written only while the service is running, and the
  // installer may stop it.
  ensureWorkerUpdateResume(data_root, options_.now());

  if (Status ran = runSetup(deadline.ctx); !ran) {
    // The installer was not started in this case, so neither the service nor the interface needs
    // bringing back.
    if (ran.error().Is("setup_environment_unavailable")) return workerFail(ran.error().Code());
    // The installer may have stopped the service: it runs again whatever happened.
    backend_->LogUpdate(
        options_.restart_service() ? "service_restart_running" : "service_restart_failed", "", 0);
    return failAndRelaunchUI("installer_failed");
  }

  // Exit code 0 isn't taken as proof. If the manifest says 1.2.4 and the installation still reads
  // 1.2.3, the update fails here.
  Result<Installation> after = backend_->ReadInstallation(ctx_);
  if (!after || after->Version != version || after->Channel != record_.channel ||
      after->Arch != record_.arch) {
    return failAndRelaunchUI("installed_version_mismatch");
  }
  Result<StoredState> latest = backend_->ReadState(ctx_);
  if (!latest || latest->Status.JobID != record_.jobId) {
    return CodeError("update_state_unavailable");
  }
  // The checkpoint advances only after the installed version is confirmed, so a failed install
  // leaves the old one. It goes out in the same write as the new status.
  latest->checkpoint = Checkpoint{manifest->Sequence, manifest->PayloadSHA256, options_.now()};
  latest->Status = {record_.jobId, std::string(kStateRestartingUi), 97, version, ""};
  if (!backend_->WriteState(ctx_, *latest)) return CodeError("update_state_write_failed");
  backend_->LogUpdate("installed", version, manifest->Sequence);

  if (Status launched = relaunch(); !launched) {
    // The new version is already installed, so the job counts as completed and carries the
    // interface problem as its error code, though the worker itself still returns the error.
    IgnoreError(setWorkerStatus(
        {record_.jobId, std::string(kStateCompleted), 100, version, "ui_restart_failed"}));
    backend_->LogUpdate("ui_restart_failed", version, manifest->Sequence);
    return launched;
  }
  if (!setWorkerStatus({record_.jobId, std::string(kStateCompleted), 100, version, ""})) {
    return CodeError("update_state_write_failed");
  }
  backend_->LogUpdate("completed", version, manifest->Sequence);
  // Closed before the removal, since an open handle can keep Windows from deleting the file.
  // Failed removals are ignored because the job is already stored as completed.
  artifact->Reset();
  for (std::string_view name : {kArtifactFile, kEnvelopeFile, kWorkerJobFile}) {
    IgnoreError(fs::RemoveFile(staging_ / name, true));
  }
  return {};
}

// Brings the network host's service back: running is success; a start is asked for once and
// then waited for, 30 seconds in all.
Status restartUpdateService() {
  const Context ctx = Context::Background();
  const auto until = std::chrono::steady_clock::now() + kServiceStartWindow;
  bool requested = false;
  while (std::chrono::steady_clock::now() < until) {
    Result<platform::ServiceRecord> service = platform::QueryService(kUpdateServiceName);
    if (!service) return service.error();
    if (service->status.state == platform::kServiceRunning) return {};
    if (service->status.state == platform::kServiceStopped) {
      // Stopped again after a start request means the service did not stay up, so this gives up at
      // once instead of waiting out the window.
      if (requested) return CodeError("update_service_stopped");
      Status started = platform::RequestServiceStart(kUpdateServiceName);
      // Another party may start the service between the query and this request; that error counts
      // as a start and the loop goes on polling.
      if (!started && !started.error().HasWinCode(win::kErrorServiceAlreadyRunning)) {
        return started;
      }
      requested = true;
      continue;
    }
    IgnoreError(SleepFor(ctx, kServicePoll));
  }
  return CodeError("update_service_start_timeout");
}

}  // namespace

std::vector<std::string> InstallerArguments(std::string_view owner_sid) {
  // The first four are standard Inno Setup switches that suppress the wizard, message boxes, the
  // restart and the opening prompt.
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
          "/SP-",        "/SERVICEUPDATE",    "/OWNERSID=" + std::string(owner_sid)};
}

Result<std::filesystem::path> workerUpdateDirectory() {
  std::optional<std::string> data = platform::GetEnvironmentVariable("ProgramData");
  // A relative value is refused because it would make the staging folder depend on the current
  // directory.
  if (!data || data->empty() || !std::filesystem::path(*data).is_absolute()) {
    return CodeError("update_programdata_unavailable");
  }
  return std::filesystem::path(*data) / platform::kProductFolderName / kStagingFolderName;
}

bool workerProcessTrusted(const std::filesystem::path& staging) {
  if (!platform::IsLocalSystem()) return false;
  Result<std::filesystem::path> self = platform::SelfExecutablePath();
  if (!self) return false;
  // The normalisation is purely textual and resolves no links, which is why the reparse check
  // below is needed as well.
  const std::filesystem::path worker = (staging / kWorkerFile).lexically_normal();
  if (!platform::SamePath(*self, worker)) return false;
  return static_cast<bool>(ensureNotReparse(worker, false));
}

void ensureWorkerUpdateResume(const std::filesystem::path& data_root, WallTime now) {
  const std::filesystem::path work = data_root / kEngineWorkFolder;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing record.
  // Any lookup error other than "not found" also ends here without writing.
  if (std::filesystem::symlink_status(work / kResumeFile, ec).type() !=
      std::filesystem::file_type::not_found) {
    return;
  }
  Result<platform::ServiceRecord> service = platform::QueryService(kUpdateServiceName);
  if (!service || service->status.state != platform::kServiceRunning) return;
  if (!platform::LinkInfo(work / kOwnerMarker)) return;
  // Stays false when the settings are missing, unreadable, malformed or hold something other than
  // a boolean. The parse is told not to throw and yields a value that is no object.
  bool strict = false;
  if (Result<std::string> settings = readBoundedFile(work / kSessionSettings, kSettingsLimit)) {
    nlohmann::json doc = nlohmann::json::parse(*settings, nullptr, false);
    if (doc.is_object() && doc.contains("strictMode") && doc["strictMode"].is_boolean()) {
      strict = doc["strictMode"].get<bool>();
    }
  }
  // Members in alphabetical order (the json object keeps them sorted).
  nlohmann::json record = {{"schema", 1},
                           {"savedAt", timefmt::FormatRFC3339Nano(now)},
                           {"wasConnected", true},
                           {"strictMode", strict}};
  // Truncating clears whatever an interrupted earlier run left. The record is written here,
  // closed, then renamed, so the final name doesn't show a half-written file.
  Result<platform::FileHandle> temp = platform::OpenNoFollow(
      work / kResumeTemp,
      {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateOrTruncate});
  if (!temp || !platform::WriteFile(*temp, record.dump(2))) return;
  temp->Reset();
  std::filesystem::rename(work / kResumeTemp, work / kResumeFile, ec);
}

Status RunWorker(std::string_view expected_job_id, const WorkerOptions& options) {
  Result<std::filesystem::path> staging = workerUpdateDirectory();
  if (!staging) return staging.error();
  // Works on a copy because the caller's options are const. Only empty callbacks get the real
  // implementation, so a test can replace one and keep the others.
  WorkerOptions filled = options;
  if (!filled.process_trusted) filled.process_trusted = workerProcessTrusted;
  if (!filled.restart_service) filled.restart_service = restartUpdateService;
  if (!filled.launch_ui) filled.launch_ui = launchUserUI;
  WorkerRun run(filled, *staging);
  return run.Run(expected_job_id);
}

}  // namespace vantora::update
