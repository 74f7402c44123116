// The elevated update worker: `vantora-core --update-worker <jobId>`, copied to vn-update.exe in
// the staging folder and started there by the update job's hand-off. It runs as LocalSystem,
// outside the service's job, so it outlives the service. It trusts nothing the service left:
// it proves its own identity, holds a single-instance lock, accepts only the current job,
// proves the installation, the manifest and the installer again, runs the installer silently,
// brings the service back after a failed install, confirms the installed version, advances the
// anti-rollback checkpoint, starts the user interface again in the user's session and writes
// the job's final state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/update/backend.h"
#include "client/runtime/update/manifest.h"

namespace vantora::update {

inline constexpr std::string_view kUpdateServiceName = "VantoraNetworkHost";
inline constexpr Duration kInstallerDeadline = std::chrono::minutes(25);

// The installer's switches, the owner's SID last.
std::vector<std::string> InstallerArguments(std::string_view owner_sid);

// What the worker does beyond its files. The program runs with the defaults; tests that run the
// worker inside their own process replace what only the real copy in the staging folder can do.
struct WorkerOptions {
  std::vector<PublicKey> keyring = ProductionKeyring();
  BackendOptions backend;
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
  // The process is LocalSystem running vn-update.exe of `staging` (not a link).
  std::function<bool(const std::filesystem::path& staging)> process_trusted;
  // Starts the interface in the user's session (session, owner SID, program, install folder).
  std::function<Status(uint32_t, const std::string&, const std::filesystem::path&,
                       const std::filesystem::path&)>
      launch_ui;
  // Makes sure the network host's service runs again.
  std::function<Status()> restart_service;
};

// The staging folder below %ProgramData%\Vantora: "update_programdata_unavailable".
Result<std::filesystem::path> workerUpdateDirectory();
// This process runs as LocalSystem, is the vn-update.exe of `staging` (names compared without
// regard to case) and that file is no link.
bool workerProcessTrusted(const std::filesystem::path& staging);

// Runs the job `expected_job_id` to its end; the error is the code the worker ended with.
Status RunWorker(std::string_view expected_job_id, const WorkerOptions& options = {});

// Writes the VPN session's resume record before the installer runs when a session owns the
// network and the service did not write one; every failure is silent.
void ensureWorkerUpdateResume(const std::filesystem::path& data_root, WallTime now);

}  // namespace vantora::update
