// The service side of the self-update. The network host makes one Manager at start; the control
// pipe routes `update.apply` (start a job for the interactive user who asks) and `update.status`
// (report it) to it. A job runs on a task of its own: it reads the installed copy's identity,
// fetches and verifies the signed manifest, downloads and proves the installer and hands over
// to the elevated worker, which finishes the job. The job state lives in the staging folder and
// is shared with the worker by whole-file replacement; each writer writes only while the stored
// job identifier is its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/update/backend.h"
#include "client/runtime/update/manifest.h"

namespace vantora::update {

// A busy state this old is stale; a new job is refused this soon after the last acceptance; a
// job's own work ends at its deadline.
inline constexpr Duration kStaleAfter = std::chrono::minutes(30);
inline constexpr Duration requestCooldown = std::chrono::minutes(10);
inline constexpr Duration kJobDeadline = std::chrono::minutes(25);

// Job states.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateChecking = "checking_manifest";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateRestartingUi = "restarting_ui";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";

bool IsBusyState(std::string_view state);

// The error's text when it is a bare code (1 to 64 characters of [a-z0-9_]), else `fallback`.
std::string symbolicError(const Error& err, std::string_view fallback);

// What Apply and Status give: always a status, and the error when there is one (the status is
// then {"failed", 0, the error's code} unless the running job is the answer).
struct UpdateOutcome {
  JobStatus status;
  std::optional<Error> error;
};

class Manager {
 public:
  using NowFunc = std::function<WallTime()>;

  Manager(std::shared_ptr<Backend> backend, std::vector<PublicKey> keyring, NowFunc clock);
  // Waits for the job tasks still running (their context is ended first).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a job for the user of Windows session `session` (never 0).
  UpdateOutcome Apply(const Context& ctx, uint32_t session);
  UpdateOutcome Status(const Context& ctx);

  // Waits until every job task started so far has ended (for tests and orderly shutdown).
  void WaitForJobs();

 private:
  void run(uint32_t session, std::string job_id);
  Result<std::pair<std::string, std::string>> fetchManifest(const Context& ctx,
                                                            std::string_view channel);
  void fail(const std::string& job_id, std::string_view code);
  // Marks a busy stored job stale and writes it back.
  ::vantora::Status MarkStale(StoredState& state);
  UpdateOutcome Failed(std::string_view code) const;

  std::shared_ptr<Backend> backend_;
  std::vector<PublicKey> keyring_;
  NowFunc clock_;
  std::mutex mu_;
  std::mutex jobs_mu_;
  std::vector<std::thread> jobs_;
  ScopedContext life_;
};

// What the service's manager runs with besides its folders. The service leaves both at their
// defaults (the update hosts, this build's signer pin, the built-in keyring); a test program
// serving a test install gives its own, made at test time.
struct ServiceManagerOptions {
  BackendOptions backend;
  std::vector<PublicKey> keyring = ProductionKeyring();
};

// The service's manager: the staging folder below `data_root` made safe, a WindowsBackend over
// it and the keyring. "update_paths_invalid" for relative paths, "update_staging_acl_failed"
// when the folder cannot be made safe.
Result<std::unique_ptr<Manager>> NewServiceManager(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& data_root,
                                                   ServiceManagerOptions options = {});

}  // namespace vantora::update
