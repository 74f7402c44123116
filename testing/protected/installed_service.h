// The installed protected service on a private machine, run through the real service wrapper by
// the emulated Service Control Manager, for the tests that drive the whole parent side: a private
// ProgramData whose "Program Files\Vantora" holds the open-gate service program
// (vantora-protected-service-double) as the core image "vantora-core.exe" — the service and the
// protected child it starts —, a guard image, the eight engine files, owner.sid, the protected
// opt-in marker and the deployment manifest over them; the data folder "Vantora" as an installation
// makes it; the crash guard armed; the service in the manager's table. The child runs the
// product's runner over a placed protected TUN configuration, or the bootstrap doubles.
//
// Use (root, with a machine root in force: a ScopedMachineRoot, or a leak lab's "machine" entered
// by the calling thread, which the service and its child then run in):
//   InstalledProtectedService service(VANTORA_PROTECTED_SERVICE_DOUBLE, caller);
//   ::vantora::testing::InstallTestEngines(service.Install() / "engines");  // optional
//   service.Place();                      // placeholders for the engine files not installed
//   service.TellChild(/*product_runner=*/true);
//   service.PlaceConfiguration(document); // the protected TUN configuration (product runner)
//   service.ArmGuard(record);
//   service.Start(); service.WaitRunning(...);
//   service.Ask("begin_managed_tun", ...);   // the served child's control pipe
//   service.Stop();  service.WaitStopped(...) // through the stop channel; exit code 0
// A consumer links vantora_protected_installed_service, depends on the program target and names
// its path (VANTORA_PROTECTED_SERVICE_DOUBLE="$<TARGET_FILE:vantora-protected-service-double>").
// Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/service_table.h"
#include "testing/protected/private_program_data.h"

namespace vantora::protecteddeploy::testing {

class InstalledProtectedService {
 public:
  // `program`: the open-gate service program; `caller`: the SID owner.sid names, to whom the
  // child's host.token is published.
  InstalledProtectedService(std::filesystem::path program, std::string caller);
  ~InstalledProtectedService();
  InstalledProtectedService(const InstalledProtectedService&) = delete;
  InstalledProtectedService& operator=(const InstalledProtectedService&) = delete;

  const std::string& caller() const { return caller_; }
  std::filesystem::path ProgramData() const { return program_data_.program_data(); }
  std::filesystem::path ProgramFiles() const { return ProgramData() / "Program Files"; }
  std::filesystem::path Install() const { return ProgramFiles() / "Vantora"; }
  std::filesystem::path Image() const { return Install() / "vantora-core.exe"; }
  std::filesystem::path Data() const { return program_data_.data(); }
  platform::EmulatedScm& scm() { return scm_; }

  // What the installation and the administrator place in the install folder: the core image, a
  // guard image, owner.sid, the protected opt-in marker, each engine file a test has not put in
  // Install()/"engines" already (a placeholder), and the manifest naming all their digests.
  Status Place();
  // How the child runs: the product's runner (over the placed configuration), or the bootstrap
  // doubles, exiting with `exit_code` after a clean run.
  void TellChild(bool product_runner, int exit_code = 0);
  // The protected TUN configuration the product's runner seals.
  void PlaceConfiguration(std::string_view document);
  // The crash guard in force: `record` in the machine's firewall and in the data folder's journal.
  Status ArmGuard(const networkhost::crashguard::CrashGuardRecord& record);

  // Installs the service in the manager's table and starts it with the private ProgramData and
  // Program Files.
  Status Start();
  // The service running: its child started, handed off and proven ready.
  Result<platform::ServiceRecord> WaitRunning(std::chrono::milliseconds timeout);
  // Stop through the manager (the parent's stop request over the stop channel).
  Status Stop();
  // The exit code of the stopped status, once the service process has ended too.
  Result<uint32_t> WaitStopped(std::chrono::milliseconds timeout);

  // One request to the served child's control pipe with the token it published, to the server
  // proven to run the core image as the system.
  Result<host::Response> Ask(const std::string& method, const std::string& params,
                             const std::string& epoch) const;
  // service-startup.log of the data folder and, when the child's entry failed, what failed.
  std::string StartupLog() const;

 private:
  std::filesystem::path program_;
  std::string caller_;
  PrivateProgramData program_data_{std::filesystem::perms(0755)};
  platform::EmulatedScm scm_;
};

}  // namespace vantora::protecteddeploy::testing
