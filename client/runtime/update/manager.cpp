/*
 * Accepts update requests, runs the accepted job on a thread and reports its state. Apply, holding
 * mu_, reads the stored state, answers with a running job or refuses a request that comes too
 * soon, then stores the new state and starts run. run fetches, verifies, stages and hands over
 * without taking mu_, storing its progress through the backend and ending a failed step in fail.
 * Status reads the same stored state, so a result outlives the Manager object.
 */
#include "client/runtime/update/manager.h"

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/staging.h"

namespace vantora::update {
namespace {

// An absent time gives false, so a busy state without an attempt time counts as stale and no
// cooldown applies to it. The end is exclusive: at exactly ten minutes a new request passes.
bool Before(WallTime now, const std::optional<WallTime>& since, Duration span) {
  return since && now < *since + span;
}

Result<std::string> newJobID() { return ids::RandomHex(16); }

}  // namespace

bool IsBusyState(std::string_view state) {
  return state == kStateChecking || state == kStateDownloading || state == kStateVerifying ||
         state == kStateInstalling || state == kStateRestartingUi;
}

std::string symbolicError(const Error& err, std::string_view fallback) {
  const std::string& text = err.Text();
  if (text.empty() || text.size() > 64) return std::string(fallback);
  for (char c : text) {
    // Text such as "artifact_signature_invalid: bad digest" fails on the colon and gives the
    // fallback, which keeps free-form detail out of the published status.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return std::string(fallback);
    }
  }
  return text;
}

Manager::Manager(std::shared_ptr<Backend> backend, std::vector<PublicKey> keyring, NowFunc clock)
    : backend_(std::move(backend)),
      keyring_(std::move(keyring)),
      clock_(std::move(clock)),
      life_(WithCancel(Context::Background())) {}

Manager::~Manager() {
  // Cancelling comes before the join; the other way round, destruction could wait until a job's
  // own deadline.
  life_.cancel.Cancel();
  WaitForJobs();
}

void Manager::WaitForJobs() {
  std::vector<std::thread> jobs;
  {
    // The list is swapped out under the lock and joined outside it, so Apply can add a thread
    // meanwhile; a thread added that way is left to the next call.
    std::lock_guard lock(jobs_mu_);
    jobs.swap(jobs_);
  }
  for (std::thread& t : jobs) t.join();
}

UpdateOutcome Manager::Failed(std::string_view code) const {
  // Builds the answer only. Nothing is stored, so a refused request leaves the last job's status
  // as it was.
  UpdateOutcome out;
  out.status.State = std::string(kStateFailed);
  out.status.ErrorCode = std::string(code);
  out.error = CodeError(code);
  return out;
}

::vantora::Status Manager::MarkStale(StoredState& state) {
  state.Status.State = std::string(kStateFailed);
  state.Status.Progress = 0;
  state.Status.ErrorCode = "update_worker_stale";
  if (!backend_->WriteState(Context::Background(), state))
    return CodeError("update_state_unavailable");
  backend_->LogUpdate("failed:update_worker_stale", state.Status.Version,
                      state.checkpoint.Sequence);
  return {};
}

UpdateOutcome Manager::Apply(const Context&, uint32_t session) {
  if (session == 0) return Failed("interactive_session_required");
  std::lock_guard lock(mu_);
  const Context bg = Context::Background();
  Result<StoredState> state = backend_->ReadState(bg);
  if (!state) return Failed("update_state_unavailable");
  const WallTime now = clock_();
  if (IsBusyState(state->Status.State)) {
    // The running job is the answer; no second job starts beside it.
    if (Before(now, state->LastAttempt, kStaleAfter)) return {state->Status, std::nullopt};
    // Reached when the attempt is at least 30 minutes old or has no time. The ten-minute cooldown
    // below then no longer holds, so the same call goes on to start a new job.
    if (!MarkStale(*state)) return Failed("update_state_unavailable");
  }
  if (Before(now, state->LastAttempt, requestCooldown)) return Failed("update_rate_limited");
  Result<std::string> job_id = newJobID();
  if (!job_id) return Failed("update_job_id_failed");
  state->Status = JobStatus{*job_id, std::string(kStateChecking), 5, "", ""};
  state->LastAttempt = now;
  // The state is stored before the thread starts, because run reads it back and fail acts only
  // while the stored identifier is this job's.
  if (!backend_->WriteState(bg, *state)) return Failed("update_state_unavailable");
  backend_->LogUpdate("accepted", "", 0);
  {
    std::lock_guard jobs_lock(jobs_mu_);
    jobs_.emplace_back([this, session, id = *job_id] { run(session, id); });
  }
  return {state->Status, std::nullopt};
}

UpdateOutcome Manager::Status(const Context&) {
  std::lock_guard lock(mu_);
  Result<StoredState> state = backend_->ReadState(Context::Background());
  if (!state) return Failed("update_state_unavailable");
  if (IsBusyState(state->Status.State) &&
      (!state->LastAttempt || clock_() >= *state->LastAttempt + kStaleAfter)) {
    if (!MarkStale(*state)) return Failed("update_state_unavailable");
  }
  // With no job stored yet the state is empty, and it is reported as idle without being written.
  if (state->Status.State.empty()) return {JobStatus{"", std::string(kStateIdle), 0, "", ""}, {}};
  return {state->Status, std::nullopt};
}

Result<std::pair<std::string, std::string>> Manager::fetchManifest(const Context& ctx,
                                                                   std::string_view channel) {
  // Hosts are tried in order, and the one that answered is returned with the envelope because the
  // artifact URL is resolved against it. An envelope that later fails verification does not bring
  // the next host into play.
  for (std::string_view host : UpdateHosts()) {
    Result<std::string> envelope = backend_->FetchManifest(ctx, host, channel);
    if (envelope) return std::pair{std::move(*envelope), std::string(host)};
  }
  return CodeError("manifest_unavailable");
}

void Manager::fail(const std::string& job_id, std::string_view code) {
  // A context of its own, as the job's may already have expired or been cancelled when the failure
  // has to be recorded.
  const Context bg = Context::Background();
  Result<StoredState> state = backend_->ReadState(bg);
  // If another job has replaced the stored one, nothing is written or logged.
  if (!state || state->Status.JobID != job_id) return;
  state->Status.State = std::string(kStateFailed);
  state->Status.Progress = 0;
  state->Status.ErrorCode = std::string(code);
  IgnoreError(backend_->WriteState(bg, *state));
  backend_->LogUpdate("failed:" + std::string(code), state->Status.Version,
                      state->checkpoint.Sequence);
}

void Manager::run(uint32_t session, std::string job_id) {
  // The deadline is five minutes shorter than kStaleAfter, so the job's context has ended before
  // its state counts as stale.
  ScopedContext job = WithTimeout(life_.ctx, kJobDeadline);
  const Context& ctx = job.ctx;
  Result<StoredState> read = backend_->ReadState(ctx);
  if (!read) return fail(job_id, "update_state_unavailable");
  const StoredState stored = *read;
  // Each write replaces only the status; the attempt time and the checkpoint stay as read.
  auto write = [&](JobStatus status) {
    StoredState next = stored;
    next.Status = std::move(status);
    return backend_->WriteState(ctx, next);
  };

  Result<Installation> installation = backend_->ReadInstallation(ctx);
  if (!installation || !validInstallation(*installation)) {
    return fail(job_id, "installed_metadata_invalid");
  }
  auto fetched = fetchManifest(ctx, installation->Channel);
  if (!fetched) return fail(job_id, "manifest_unavailable");
  const auto& [envelope, host] = *fetched;

  VerifyOptions options;
  options.Platform = installation->Platform;
  options.Arch = installation->Arch;
  options.Channel = installation->Channel;
  options.InstalledVersion = installation->Version;
  options.Now = clock_();
  // The floor is at least 1 even without a checkpoint: a stored sequence of 0 gives 1, one of 8
  // gives 8.
  options.SequenceFloor = std::max<int64_t>(stored.checkpoint.Sequence, 1);
  options.PreviousSequence = stored.checkpoint.Sequence;
  options.PreviousPayloadSHA256 = stored.checkpoint.PayloadSHA256;
  options.PreviousAcceptedAt = stored.checkpoint.AcceptedAt;
  Result<Manifest> manifest = VerifyManifest(envelope, options, keyring_);
  if (!manifest) {
    // This one refusal is a normal end: the manifest offers no newer version. The status carries
    // no version and the checkpoint stays as read.
    if (manifest.error().Is(ErrManifestVersion)) {
      IgnoreError(write(JobStatus{job_id, std::string(kStateUpToDate), 100, "", ""}));
      backend_->LogUpdate("up_to_date", installation->Version, stored.checkpoint.Sequence);
      return;
    }
    return fail(job_id, symbolicError(manifest.error(), "manifest_rejected"));
  }
  const std::string& version = manifest->Version;
  if (!write(JobStatus{job_id, std::string(kStateDownloading), 15, version, ""})) {
    return fail(job_id, "update_state_unavailable");
  }
  Result<std::string> url = resolveArtifactURL(manifest->URL, "windows", host);
  if (!url) return fail(job_id, "manifest_url_invalid");
  if (::vantora::Status s = backend_->StageArtifact(ctx, *url, manifest->Size, manifest->SHA256);
      !s) {
    return fail(job_id, symbolicError(s.error(), "artifact_download_failed"));
  }
  if (!write(JobStatus{job_id, std::string(kStateVerifying), 75, version, ""})) {
    return fail(job_id, "update_state_unavailable");
  }
  if (::vantora::Status s = backend_->VerifyStagedArtifact(ctx, *manifest); !s) {
    return fail(job_id, symbolicError(s.error(), "artifact_signature_invalid"));
  }
  // Stored before StartWorker so that it cannot overwrite a state the worker has written since;
  // after a successful start run only logs.
  if (!write(JobStatus{job_id, std::string(kStateInstalling), 90, version, ""})) {
    return fail(job_id, "update_state_unavailable");
  }
  WorkerJob worker{job_id, session, *installation, *manifest, envelope, host};
  if (::vantora::Status s = backend_->StartWorker(ctx, worker); !s) {
    return fail(job_id, symbolicError(s.error(), "update_worker_start_failed"));
  }
  backend_->LogUpdate("worker_started", version, manifest->Sequence);
}

Result<std::unique_ptr<Manager>> NewServiceManager(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& data_root,
                                                   ServiceManagerOptions options) {
  const std::filesystem::path install = install_root.lexically_normal();
  const std::filesystem::path data = data_root.lexically_normal();
  if (!install.is_absolute() || !data.is_absolute()) return CodeError("update_paths_invalid");
  if (!protectUpdateDirectory(data / kStagingFolderName))
    return CodeError("update_staging_acl_failed");
  auto backend = std::make_shared<WindowsBackend>(install, data, std::move(options.backend));
  return std::make_unique<Manager>(std::move(backend), std::move(options.keyring),
                                   [] { return std::chrono::system_clock::now(); });
}

}  // namespace vantora::update
