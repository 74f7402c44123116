/*
 * Lays out an installed service in private folders, runs it under the emulated service manager and
 * talks to it over its pipe. Place writes the program and its companions, then a manifest of their
 * digests; TellChild, PlaceConfiguration and ArmGuard add what the run will read. Start hands the
 * private folders to the service through its environment, and the two waits follow its state. Ask
 * needs the host.token file in the data folder, so it belongs after the service is running.
 */
#include "testing/protected/installed_service.h"

#include <map>
#include <nlohmann/json.hpp>

#include "client/runtime/host/pipe_call.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/protected/deployment.h"
#include "client/runtime/protected/service_assembly.h"
#include "client/runtime/service/network_mode.h"

namespace vantora::protecteddeploy::testing {
namespace {

namespace stdfs = std::filesystem;
namespace crashguard = networkhost::crashguard;

void PlaceFile(const stdfs::path& path, std::string_view bytes, stdfs::perms mode) {
  fs::TestTempDir::Write(path, std::string(bytes));
  stdfs::permissions(path, mode);
}

// The mode is set on the last folder alone; parents made on the way keep what the umask left them.
// That is why the constructor sets the mode of ProgramFiles separately.
void PlaceFolder(const stdfs::path& path) {
  stdfs::create_directories(path);
  stdfs::permissions(path, stdfs::perms(0755));
}

std::string FileDigest(const stdfs::path& path) {
  return crypto::HexEncode(crypto::Sha256(fs::TestTempDir::Read(path)));
}

}  // namespace

InstalledProtectedService::InstalledProtectedService(stdfs::path program, std::string caller)
    : program_(std::move(program)), caller_(std::move(caller)) {
  PlaceFolder(Install() / "engines");
  stdfs::permissions(ProgramFiles(), stdfs::perms(0755));
  // The managed tunnel's recovery records, which the installation makes beside the data files.
  PlaceFolder(Data() / "managed-tun-recovery");
  // The child finds its machine through its Windows folder, root's own.
  PlaceFolder(platform::MachinePath(platform::kWindowsFolder));
}

// Members are destroyed in reverse order of declaration, so the emulated manager goes before the
// private ProgramData that its service uses.
InstalledProtectedService::~InstalledProtectedService() = default;

Status InstalledProtectedService::Place() {
  if (Status pipes = platform::EnsurePipeFolder(); !pipes) return pipes;
  std::error_code ec;
  // copy_file without an overwrite option fails on an existing target, so the old image is removed
  // first and Place can be called again. An error here is not examined, since the copy reports its
  // own.
  stdfs::remove(Image(), ec);
  if (!stdfs::copy_file(program_, Image(), ec)) {
    return Error("cannot copy " + program_.string() + ": " + ec.message());
  }
  stdfs::permissions(Image(), stdfs::perms(0755));
  PlaceFile(Install() / "vantora-guard.exe", "the guard image", stdfs::perms(0755));
  PlaceFile(Install() / "owner.sid", caller_ + "\n", stdfs::perms(0644));
  PlaceFile(Install() / service::kProtectedTunMarkerFile,
            std::string(service::kProtectedTunMarker) + "\n", stdfs::perms(0644));
  std::map<std::string, std::string> engines;
  for (std::string_view name : kWindowsV1EngineAssets) {
    const stdfs::path path = Install() / name;
    // An engine file already there is kept and its own digest goes into the manifest, so test
    // engines must be installed before Place.
    if (!stdfs::exists(path))
      PlaceFile(path, "placeholder of " + std::string(name), stdfs::perms(0644));
    engines[std::string(name)] = FileDigest(path);
  }
  Result<std::string> engines_digest = WindowsV1EngineDigest(engines);
  if (!engines_digest) return engines_digest.error();
  // The manifest comes last because it takes its digests from the files as they now lie on disk.
  // Replacing the image, the guard or an engine file afterwards leaves it out of date until Place
  // runs again. ordered_json keeps the keys in the order written here.
  const nlohmann::ordered_json manifest = {
      {"schema", 1},
      {"scope", "protected_service_deployment"},
      {"mode", "windows_v1_prepared"},
      {"sourceSha256", crypto::HexEncode(crypto::Sha256(std::string_view("source")))},
      {"coreSha256", FileDigest(Image())},
      {"guardSha256", FileDigest(Install() / "vantora-guard.exe")},
      {"enginesSha256", *engines_digest}};
  PlaceFile(Install() / kDeploymentManifestFile, manifest.dump(), stdfs::perms(0644));
  return OkStatus();
}

void InstalledProtectedService::TellChild(bool product_runner, int exit_code) {
  // RunProtectedChildDouble reads this file by its own image path plus the same suffix. Without
  // the file it would run the doubles with an empty caller and exit with 0.
  PlaceFile(Image().string() + ".double.json",
            nlohmann::json{
                {"caller", caller_}, {"exitCode", exit_code}, {"productRunner", product_runner}}
                .dump(),
            stdfs::perms(0644));
}

void InstalledProtectedService::PlaceConfiguration(std::string_view document) {
  PlaceFolder(Data() / kProtectedTunFolder);
  PlaceFile(Data() / kProtectedTunFolder / kProtectedTunConfigurationFile, document,
            stdfs::perms(0644));
}

Status InstalledProtectedService::ArmGuard(const crashguard::CrashGuardRecord& record) {
  // The 60 seconds bound the firewall installation; the journal calls below take no context.
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(60));
  if (Status installed = crashguard::NewNativeCrashGuardBackend()->InstallAtomic(live.ctx, record);
      !installed) {
    return installed;
  }
  Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
      crashguard::CrashGuardJournal::Open(Data() / crashguard::kCrashGuardJournalName);
  if (!journal) return journal.error();
  // Earlier journal content is cleared before the new intent is written. The firewall step came
  // first, so if it fails the journal has not been touched.
  if (Status cleared = (*journal)->Clear(); !cleared) return cleared;
  return (*journal)->WriteIntent(record);
}

Status InstalledProtectedService::Start() {
  // The image path contains "Program Files", so it is quoted to keep the space from splitting the
  // command line.
  if (Status installed = platform::InstallService(
          platform::kVantoraServiceName,
          {"Vantora Network Host", "\"" + Image().string() + "\" --service"});
      !installed) {
    return installed;
  }
  platform::ScmStartOptions options;
  options.environment_overrides["ProgramData"] = ProgramData().string();
  options.environment_overrides["ProgramFiles"] = ProgramFiles().string();
  return scm_.Start(platform::kVantoraServiceName, options);
}

Result<platform::ServiceRecord> InstalledProtectedService::WaitRunning(
    std::chrono::milliseconds timeout) {
  // Running, or given up as soon as the service has ended without reaching it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Waiting in slices of one second lets the loop notice a service that died early: with a
    // timeout of 30 seconds and a death after 2, the caller gets the start-up log soon after, not
    // at the end. The last slice may run past the timeout by up to about a second.
    Result<platform::ServiceRecord> running = scm_.WaitForState(
        platform::kVantoraServiceName, platform::kServiceRunning, std::chrono::seconds(1));
    if (running || std::chrono::steady_clock::now() >= end) return running;
    if (scm_.Pid(platform::kVantoraServiceName) == 0) {
      return Error::WithText("service_not_running",
                             "the service ended without running:\n" + StartupLog());
    }
  }
}

Status InstalledProtectedService::Stop() { return scm_.Stop(platform::kVantoraServiceName); }

Result<uint32_t> InstalledProtectedService::WaitStopped(std::chrono::milliseconds timeout) {
  Result<platform::ServiceRecord> stopped =
      scm_.WaitForState(platform::kVantoraServiceName, platform::kServiceStopped, timeout);
  if (!stopped) return stopped.error();
  // The stopped state is reported before the process itself is gone, so its exit is awaited as
  // well. Each wait has the full timeout, so the call can take twice as long. The code returned is
  // the one in the service status, not the process's.
  if (Result<int> exited = scm_.WaitForExit(platform::kVantoraServiceName, timeout); !exited) {
    return exited.error();
  }
  return stopped->status.win32_exit_code;
}

Result<host::Response> InstalledProtectedService::Ask(const std::string& method,
                                                      const std::string& params,
                                                      const std::string& epoch) const {
  // The token is read anew for each request, so a restarted service's new token is picked up. One
  // trailing line feed is dropped, as it is not part of the token.
  std::string token = fs::TestTempDir::Read(Data() / "host.token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  const host::PipeTarget target{"",
                                platform::PipeServerCheck::LocalSystem(platform::ImageAt(Image()))};
  return host::PipeCall(target, token, host::Request{1, "", "t", method, params, epoch, ""},
                        std::chrono::seconds(60));
}

std::string InstalledProtectedService::StartupLog() const {
  const stdfs::path log = Data() / "service-startup.log";
  // The child entry writes this file only when the product's runner fails; after a failure with
  // the doubles there is just the log.
  const stdfs::path error = Image().string() + ".double.error";
  return (stdfs::exists(log) ? fs::TestTempDir::Read(log) : std::string("<no start-up log>")) +
         (stdfs::exists(error) ? fs::TestTempDir::Read(error) : std::string());
}

}  // namespace vantora::protecteddeploy::testing
