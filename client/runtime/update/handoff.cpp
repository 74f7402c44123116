/*
 * Proves the staged installer and hands the job to a separate worker process. VerifyStagedArtifact
 * compares the file with the manifest and then checks its signature; StartWorker writes the
 * envelope and the job record, copies the program into the staging folder, builds an environment
 * and spawns the copy. readWorkerJob is the reading end of that record and checks the fields again
 * instead of relying on the writer. The files must be in place before the process that reads them
 * starts.
 */
#include "client/runtime/update/handoff.h"

#include <nlohmann/json.hpp>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/patterns.h"
#include "client/runtime/update/readers.h"
#include "client/runtime/update/staging.h"

namespace vantora::update {
namespace {

constexpr size_t kWorkerJobLimit = 4096;
// The PowerShell verifier has no limit of its own: the job's context bounds it.
constexpr Duration kPowerShellUnbounded = std::chrono::hours(24);

// The volume a path lies on ("C:" on Windows; the root folder here, which has no drive).
std::string VolumeName(const std::filesystem::path& p) {
  // "C:\Windows" gives "C:", and "/usr" gives "/". A relative path without a drive gives an empty
  // string, which serviceWorkerEnvironment refuses.
  return p.has_root_name() ? p.root_name().string() : p.root_directory().string();
}

}  // namespace

workerJobRecord RecordFor(const WorkerJob& job) {
  workerJobRecord r;
  r.jobId = job.ID;
  r.sessionId = job.SessionID;
  r.installRoot = job.installation.InstallRoot;
  r.ownerSid = job.installation.OwnerSID;
  r.expectedInstalledVersion = job.ManifestInstalledVersion();
  r.channel = job.installation.Channel;
  r.arch = job.installation.Arch;
  r.sourceHost = job.SourceHost;
  return r;
}

std::string EncodeWorkerJob(const workerJobRecord& r) {
  // ordered_json keeps the members in the order given; plain nlohmann::json would sort them by
  // name and change the bytes written.
  nlohmann::ordered_json doc = {
      {"schema", r.schema},         {"jobId", r.jobId},
      {"sessionId", r.sessionId},   {"installRoot", r.installRoot},
      {"ownerSid", r.ownerSid},     {"expectedInstalledVersion", r.expectedInstalledVersion},
      {"channel", r.channel},       {"arch", r.arch},
      {"sourceHost", r.sourceHost},
  };
  return doc.dump();
}

Status ensureInstallRoot(const std::filesystem::path& path) {
  // A backslash separates folders in a Windows path. Where "/" is the separator and a
  // backslash would be read as part of a name, a path holding one is not in clean form (a
  // trailing one is a trailing separator).
  constexpr bool kBackslashInName = std::filesystem::path::preferred_separator == '/';
  // These checks look only at the text of the path. "/opt/a/../b" normalizes to "/opt/b" and is
  // refused because the two differ; "/opt/app/" survives normalization but has no file name, so
  // the last condition refuses it. The root folder has no file name either, and the comparison
  // with root_path lets it through.
  if (!path.is_absolute() ||
      (kBackslashInName && path.native().find('\\') != std::filesystem::path::string_type::npos) ||
      path.lexically_normal() != path ||
      (path.has_filename() == false && path != path.root_path())) {
    return CodeError("installed_root_invalid");
  }
  return ensureNotReparse(path, true);
}

Result<workerJobRecord> readWorkerJob(const std::filesystem::path& path) {
  Result<std::string> bytes = readBoundedFile(path, kWorkerJobLimit);
  if (!bytes) return CodeError("update_worker_job_unavailable");
  const Error invalid = CodeError("update_worker_job_invalid");
  Result<json::TextValue> doc = parseStrictJSON(*bytes);
  if (!doc || !doc->IsObject()) return invalid;
  static constexpr std::string_view kMembers[] = {
      "schema",  "jobId", "sessionId", "installRoot", "ownerSid", "expectedInstalledVersion",
      "channel", "arch",  "sourceHost"};
  // An unknown member makes the whole record invalid, so a field added to EncodeWorkerJob must be
  // added to kMembers too.
  for (const auto& [name, value] : doc->members) {
    if (std::ranges::find(kMembers, name) == std::end(kMembers)) return invalid;
  }
  workerJobRecord r;
  // A missing string member is not an error here: it stays empty and is left to the checks further
  // down, where an empty channel or an arch other than "x64" is refused. A member of another type
  // fails at once.
  auto text = [&](std::string_view name, std::string* out) {
    const json::TextValue* v = doc->Find(name);
    if (v == nullptr) return true;
    if (!v->IsString()) return false;
    *out = v->text;
    return true;
  };
  const json::TextValue* schema = doc->Find("schema");
  const json::TextValue* session = doc->Find("sessionId");
  Result<int64_t> schema_value =
      schema != nullptr ? exactInteger(*schema, 1, 1) : Result<int64_t>(invalid);
  // Session 0 is out of range, as it is in StartWorker, and the upper bound makes the narrowing
  // cast to uint32_t below lossless.
  Result<int64_t> session_value =
      session != nullptr ? exactInteger(*session, 1, UINT32_MAX) : Result<int64_t>(invalid);
  if (!schema_value || !session_value || !text("jobId", &r.jobId) ||
      !text("installRoot", &r.installRoot) || !text("ownerSid", &r.ownerSid) ||
      !text("expectedInstalledVersion", &r.expectedInstalledVersion) ||
      !text("channel", &r.channel) || !text("arch", &r.arch) ||
      !text("sourceHost", &r.sourceHost)) {
    return invalid;
  }
  r.sessionId = static_cast<uint32_t>(*session_value);
  if (!validJobID(r.jobId) || !FullMatch(r.ownerSid, UpdatePatterns().sid) ||
      !FullMatch(r.expectedInstalledVersion, UpdatePatterns().semver) || r.channel.empty() ||
      r.arch != "x64" || !IsUpdateHost(r.sourceHost)) {
    return invalid;
  }
  // An empty or missing installRoot ends here, since an empty path is not absolute; the caller
  // then sees "installed_root_invalid" and not "update_worker_job_invalid".
  if (Status s = ensureInstallRoot(r.installRoot); !s) return s.error();
  return r;
}

Result<std::vector<std::string>> serviceWorkerEnvironment(const std::filesystem::path& temp) {
  Result<std::filesystem::path> windows = platform::KnownFolder(platform::KnownFolderId::kWindows);
  if (!windows || !windows->is_absolute() || VolumeName(*windows).empty()) {
    return CodeError("update_systemroot_unavailable");
  }
  Result<std::filesystem::path> data = platform::KnownFolder(platform::KnownFolderId::kProgramData);
  if (!data || !data->is_absolute()) return CodeError("update_programdata_unavailable");
  Result<std::filesystem::path> files =
      platform::KnownFolder(platform::KnownFolderId::kProgramFiles);
  if (!files || !files->is_absolute()) return CodeError("update_programfiles_unavailable");
  const std::filesystem::path system32 = platform::SystemFolder();
  const std::filesystem::path powershell = system32 / "WindowsPowerShell" / "v1.0";
  // The order of the entries is part of the result: the tests compare the whole list and expect
  // TEMP and TMP at indexes 10 and 11.
  return std::vector<std::string>{
      "SystemRoot=" + windows->string(),
      "windir=" + windows->string(),
      "SystemDrive=" + VolumeName(*windows),
      "ComSpec=" + (system32 / platform::ExecutableName("cmd.exe")).string(),
      "PATH=" + system32.string() + ";" + windows->string() + ";" + powershell.string(),
      "PATHEXT=.COM;.EXE;.BAT;.CMD",
      "PSModulePath=" + (powershell / "Modules").string(),
      "ProgramData=" + data->string(),
      "ProgramFiles=" + files->string(),
      "ProgramW6432=" + files->string(),
      "TEMP=" + temp.string(),
      "TMP=" + temp.string(),
  };
}

platform::SpawnOptions QuietProcess(std::vector<std::string> argv,
                                    std::vector<std::string> environment) {
  platform::SpawnOptions spawn;
  // Copied before argv is moved from on the next line. argv must hold at least the program, as
  // front() on an empty vector is undefined.
  spawn.exe = argv.front();
  spawn.argv = std::move(argv);
  spawn.environment = std::move(environment);
  spawn.stdin_mode = platform::StdinMode::kNull;
  spawn.stdout_spec.mode = platform::OutputMode::kDiscard;
  spawn.stderr_spec.mode = platform::OutputMode::kDiscard;
  spawn.hidden = true;
  return spawn;
}

Status verifyAuthenticode(const Context& ctx, const std::filesystem::path& path,
                          std::string_view pin) {
  // The native check has three outcomes: success ends the matter, a refused signature is final and
  // is not put to PowerShell, and any other error falls through to the PowerShell verifier.
  Status native = winsign::VerifyAuthenticode(path, pin);
  if (native) return {};
  if (winsign::IsSignatureInvalid(native.error())) {
    return Error::WithCause("artifact_signature_invalid",
                            "artifact_signature_invalid: " + native.error().Text(), native.error());
  }
  // The 24-hour limit far exceeds the manager's 25-minute job deadline, so for a job it is ctx
  // that runs out first.
  if (host::authenticodeTrustedPowerShell(ctx, path, pin, kPowerShellUnbounded)) return {};
  return CodeError("artifact_signature_invalid");
}

Status WindowsBackend::VerifyStagedArtifact(const Context& ctx, const Manifest& manifest) {
  Result<platform::FileHandle> file = openImmutableArtifact(In(kArtifactFile));
  if (!file) return CodeError("artifact_open_failed");
  // Size and digest come first, so the signature is looked at only for a file that matches the
  // manifest.
  if (Status s = hashOpenFile(*file, manifest.Size, manifest.SHA256); !s) return s;
  // Checked while the handle is open, so the file is the one just hashed.
  return verifyAuthenticode(ctx, In(kArtifactFile), options_.signer_pin);
}

Status WindowsBackend::StartWorker(const Context& ctx, const WorkerJob& job) {
  // The fields are checked before the first write, so a bad job leaves the staging folder as it
  // was.
  if (!validJobID(job.ID) || job.SessionID == 0 || !validInstallation(job.installation) ||
      !IsUpdateHost(job.SourceHost) || job.ManifestEnvelope.empty()) {
    return CodeError("update_worker_job_invalid");
  }
  if (Status s = verifyTrustedDirectory(updateRoot_); !s) return s;
  // The envelope is written as received, not encoded anew from the parsed manifest, so the worker
  // gets the same bytes that Manager::run verified.
  if (!writeAtomic(In(kEnvelopeFile), job.ManifestEnvelope) ||
      !writeAtomic(In(kWorkerJobFile), EncodeWorkerJob(RecordFor(job)))) {
    return CodeError("update_worker_stage_failed");
  }
  std::filesystem::path source = options_.worker_source;
  if (source.empty()) {
    Result<std::filesystem::path> self = platform::SelfExecutablePath();
    if (!self) return CodeError("update_worker_copy_failed");
    source = *self;
  }
  const std::filesystem::path worker = In(kWorkerFile);
  if (!copyExecutable(source, worker)) return CodeError("update_worker_copy_failed");
  const std::filesystem::path temp = In(kSetupTempFolder);
  if (!protectUpdateDirectory(temp)) return CodeError("setup_temp_unavailable");
  Result<std::vector<std::string>> env = serviceWorkerEnvironment(temp);
  if (!env) return env.error();

  platform::SpawnOptions spawn =
      QuietProcess({worker.string(), std::string(kWorkerVerb), job.ID}, std::move(*env));
  // Out of the service's job (so it outlives the service), a group of its own.
  spawn.breakaway_from_job = true;
  spawn.new_process_group = true;
  // The background context keeps the job's deadline and the manager's shutdown from reaching the
  // worker, which has to go on after both.
  Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(spawn));
  if (!child) return CodeError("update_worker_start_failed");
  (void)ctx;
  // Not waited for: the worker carries the job on by itself.
  return {};
}

}  // namespace vantora::update
