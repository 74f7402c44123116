// The update backend: everything the update manager and the elevated worker touch outside
// themselves. Its data lives in the staging folder of the service's data root (the job state
// `update-state.json`, the append-only `update.log`, the installer `setup.exe`, the hand-off
// files) and in the install folder (`build-manifest.json` and `owner.sid`, which only the
// installer writes). The manifest and the installer come from the two update hosts over HTTPS
// through the project's HTTP client: direct, no redirects followed, no compression.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/http_client.h"
#include "client/runtime/update/manifest.h"

namespace vantora::update {

// The identity of the installed copy.
struct Installation {
  std::string Version;
  std::string Platform;
  std::string Arch;
  std::string Channel;
  std::string InstallRoot;
  std::string OwnerSID;
};

// The job status: stored as `status` in the state file and sent as `update` in the replies.
struct JobStatus {
  std::string JobID;
  std::string State;
  int Progress = 0;
  std::string Version;
  std::string ErrorCode;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

// The last manifest that was installed.
struct Checkpoint {
  int64_t Sequence = 0;
  std::string PayloadSHA256;
  std::optional<WallTime> AcceptedAt;  // nullopt: never (written as the zero time)
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct StoredState {
  JobStatus Status;
  std::optional<WallTime> LastAttempt;  // nullopt: no job accepted yet
  Checkpoint checkpoint;
  friend bool operator==(const StoredState&, const StoredState&) = default;
};

// What the update job hands to the worker.
struct WorkerJob {
  std::string ID;
  uint32_t SessionID = 0;
  Installation installation;
  Manifest manifest;
  std::string ManifestEnvelope;
  std::string SourceHost;
  const std::string& ManifestInstalledVersion() const { return installation.Version; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::string> FetchManifest(const Context& ctx, std::string_view host,
                                            std::string_view channel) = 0;
  virtual void LogUpdate(std::string_view event, std::string_view version, int64_t sequence) = 0;
  virtual Result<Installation> ReadInstallation(const Context& ctx) = 0;
  virtual Result<StoredState> ReadState(const Context& ctx) = 0;
  virtual Status StageArtifact(const Context& ctx, std::string_view url, int64_t size,
                               std::string_view sha256) = 0;
  virtual Status StartWorker(const Context& ctx, const WorkerJob& job) = 0;
  virtual Status VerifyStagedArtifact(const Context& ctx, const Manifest& manifest) = 0;
  virtual Status WriteState(const Context& ctx, const StoredState& state) = 0;
};

// The fixed names below the staging folder.
inline constexpr std::string_view kStateFile = "update-state.json";
inline constexpr std::string_view kArtifactFile = "setup.exe";
inline constexpr std::string_view kEnvelopeFile = "manifest.envelope";
inline constexpr std::string_view kWorkerJobFile = "worker-job.json";
inline constexpr std::string_view kWorkerFile = "vn-update.exe";
inline constexpr std::string_view kLogFile = "update.log";
inline constexpr std::string_view kSetupTempFolder = "setup-temp";
inline constexpr std::string_view kWorkerLockFile = "worker.lock";

// What the service leaves at its defaults and tests set in-process: the update hosts reached at
// a loopback server with a CA made at test time, their own signer pin, and a program standing
// in for the core as the worker's source. Nothing here is read from outside the process.
struct BackendOptions {
  std::optional<std::string> trusted_ca_pem;
  std::vector<std::string> connect_to;
  // The installer's signer pin; empty: this build's (winsign::PinnedSignerSha256).
  std::string signer_pin;
  // The program copied to vn-update.exe; empty: the running executable.
  std::filesystem::path worker_source;
};

class WindowsBackend : public Backend {
 public:
  WindowsBackend(std::filesystem::path install_root, std::filesystem::path data_root,
                 BackendOptions options = {});

  Result<std::string> FetchManifest(const Context& ctx, std::string_view host,
                                    std::string_view channel) override;
  void LogUpdate(std::string_view event, std::string_view version, int64_t sequence) override;
  Result<Installation> ReadInstallation(const Context& ctx) override;
  Result<StoredState> ReadState(const Context& ctx) override;
  Status StageArtifact(const Context& ctx, std::string_view url, int64_t size,
                       std::string_view sha256) override;
  Status StartWorker(const Context& ctx, const WorkerJob& job) override;
  Status VerifyStagedArtifact(const Context& ctx, const Manifest& manifest) override;
  Status WriteState(const Context& ctx, const StoredState& state) override;

  const std::filesystem::path& installRoot() const { return installRoot_; }
  const std::filesystem::path& dataRoot() const { return dataRoot_; }
  const std::filesystem::path& updateRoot() const { return updateRoot_; }
  std::filesystem::path In(std::string_view name) const { return updateRoot_ / name; }
  // The installer's signer pin this backend checks against.
  const std::string& signerPin() const { return options_.signer_pin; }

 private:
  std::filesystem::path installRoot_;
  std::filesystem::path dataRoot_;
  std::filesystem::path updateRoot_;
  BackendOptions options_;
  std::unique_ptr<profile::subscription::HttpClient> manifestHTTP_;
  std::unique_ptr<profile::subscription::HttpClient> artifactHTTP_;
};

// installation checks: a strict version, "windows", "x64", "vuru" or "stable", and a non-empty
// install root and owner SID.
bool validInstallation(const Installation& installation);
// 32 lower-case hexadecimal digits.
bool validJobID(std::string_view id);
// The version rule of the log: at most 80 characters of [0-9A-Za-z.+-].
bool safeUpdateVersion(std::string_view version);

// The state file's compact JSON, and its strict reading (only the members it names).
std::string EncodeState(const StoredState& state);
Result<StoredState> DecodeState(std::string_view bytes);

// One log line, "<UTC time> event=<event> version=<version> sequence=<n>\n", with an event or a
// version outside its rule replaced.
std::string LogLine(WallTime now, std::string_view event, std::string_view version,
                    int64_t sequence);

// The installation's record read from `install_root`: "installed_metadata_unavailable",
// "installed_owner_unavailable", "installed_metadata_invalid".
Result<Installation> ReadInstallationAt(const std::filesystem::path& install_root);

}  // namespace vantora::update
