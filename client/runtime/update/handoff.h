// The hand-off from the service's update job to the elevated worker. The service never runs the
// installer: it proves the staged installer (size, digest, Authenticode signer) and hands the
// job to a copy of the core program started from the staging folder, which proves everything
// again before it runs it. The two share only files in the staging folder: the envelope as
// fetched, the job record `worker-job.json` and the installer. Both sides run programs with a
// minimal environment of twelve entries built from the system's own folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/update/backend.h"

namespace vantora::update {

inline constexpr std::string_view kWorkerVerb = "--update-worker";

// `worker-job.json`: every member always written, in this order.
struct workerJobRecord {
  int schema = 1;
  std::string jobId;
  uint32_t sessionId = 0;
  std::string installRoot;
  std::string ownerSid;
  std::string expectedInstalledVersion;
  std::string channel;
  std::string arch;
  std::string sourceHost;
};

workerJobRecord RecordFor(const WorkerJob& job);
// Compact JSON, no trailing newline.
std::string EncodeWorkerJob(const workerJobRecord& record);
// "update_worker_job_unavailable", "update_worker_job_invalid", or the errors of
// ensureInstallRoot.
Result<workerJobRecord> readWorkerJob(const std::filesystem::path& path);
// An absolute path in clean form (no trailing separator; a backslash counts as one) that is a
// real folder: "installed_root_invalid",
// "reparse_path_rejected" or the platform error.
Status ensureInstallRoot(const std::filesystem::path& path);

// The twelve entries the worker and the installer run with, TEMP and TMP naming
// `temp_folder`: "update_systemroot_unavailable", "update_programdata_unavailable",
// "update_programfiles_unavailable".
Result<std::vector<std::string>> serviceWorkerEnvironment(const std::filesystem::path& temp_folder);

// A program the update starts unseen: `argv` (its program first) with exactly `environment`,
// standard input, output and error on the null device, no window.
platform::SpawnOptions QuietProcess(std::vector<std::string> argv,
                                    std::vector<std::string> environment);

// The file's Authenticode signature against `pin`. A refusal is
// "artifact_signature_invalid: <why>"; when the check itself cannot run, the PowerShell
// verifier decides, bound to `ctx` (killed with what it started when `ctx` ends), and anything
// but its "OK" is "artifact_signature_invalid".
Status verifyAuthenticode(const Context& ctx, const std::filesystem::path& path,
                          std::string_view pin);

}  // namespace vantora::update
