// The service parent's dependencies over a real protected child, shared by the tests that launch
// one and the parent driver program: the child double installed as the core image under a
// private ProgramData (hashed for the launch), the launch pipe, child, capture and stop as the
// installed parent makes them, and the machine's own checks (authority, deployment, baseline,
// network audit) passing, counted by name; or, with InstallMachineChecks, the installed parent's
// real crash guard baseline and network retirement audit over the data folder. Test-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/protected/retirement_audit.h"
#include "client/runtime/protected/service_parent.h"

namespace vantora::protecteddeploy::testing {

// Where a launched parent's child lives.
struct LaunchedParentSetting {
  std::filesystem::path program_data;  // the private ProgramData
  std::filesystem::path windows;       // the machine's Windows folder
  std::string caller;                  // the SID the child's host.token is published to

  std::filesystem::path Install() const { return program_data / "Program Files" / "Vantora"; }
  std::filesystem::path Image() const { return Install() / "vantora-core.exe"; }
  std::filesystem::path Data() const { return program_data / "Vantora"; }
};

// The image's digest, as the parent checks it at launch.
inline Bytes32 ImageDigest(const std::filesystem::path& image) {
  const crypto::Sha256Digest d = crypto::Sha256(fs::TestTempDir::Read(image));
  Bytes32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// The dependencies over `setting`; `counted` hears the name of each machine check as it passes,
// `made` each child as it is created.
inline WindowsV1ParentDependencies LaunchedParentDependencies(
    const LaunchedParentSetting& setting, std::function<void(const char*)> counted,
    std::function<void(std::shared_ptr<ProtectedChild>)> made) {
  auto ok = [counted](const char* name) {
    return [counted, name](const Context&) {
      if (counted) counted(name);
      return OkStatus();
    };
  };
  WindowsV1ParentDependencies d;
  d.authorize = ok("authorize");
  d.deployment = ok("deployment");
  d.baseline = ok("baseline");
  d.no_publication = [data = setting.Data()](const Context&) {
    return WindowsV1NoPublication(data);
  };
  d.retired_network = ok("retired_network");
  d.release_audit = ok("release_audit");
  d.release_deployment = ok("release_deployment");
  d.pipe = [](const Context& ctx) -> Result<std::shared_ptr<ProtectedLaunchListener>> {
    auto made = PrepareServiceProtectedLaunchPipe(ctx);
    if (!made) return made.error();
    return std::shared_ptr<ProtectedLaunchListener>(std::move(*made));
  };
  d.child = [setting, made, digest = ImageDigest(setting.Image())](
                const Context& ctx,
                std::string_view pipe) -> Result<std::shared_ptr<ProtectedChild>> {
    ProtectedChildSpec spec;
    spec.image = setting.Image();
    spec.owner = "S-1-5-18";
    spec.args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag), std::string(pipe)};
    spec.digest = digest;
    spec.trust = [](const Context&, const std::filesystem::path&) { return OkStatus(); };
    auto child = ProtectedChild::Create(
        ctx, spec, {setting.program_data, setting.Install().parent_path(), setting.windows});
    if (!child) return child.error();
    std::shared_ptr<ProtectedChild> shared = std::move(*child);
    if (made) made(shared);
    return shared;
  };
  d.capture = [data = setting.Data(), caller = setting.caller](
                  const Context&, ProtectedChild& child, std::string_view token,
                  std::string_view) {
    return PrepareServiceProtectedSupervisorRetirement(
        data, token, caller,
        {[&child](const Context& c) { return child.Live(c); },
         [&child](const Context& c) { return child.Exited(c); },
         [](const Context&) { return OkStatus(); }});
  };
  // The request runs under a budget of its own: the parent's five seconds are a product figure
  // that a machine loaded by parallel test runs may exceed, and the test must not depend on it.
  d.stop = [](const Context&, std::string_view pipe, std::shared_ptr<ProtectedLaunchPeer> peer,
              const Bytes32& token, std::string_view epoch) {
    ScopedContext own = WithTimeout(Context::Background(), std::chrono::seconds(60));
    return RequestWindowsV1ServiceParentStop(own.ctx, pipe, std::move(peer), token, epoch);
  };
  return d;
}

// Puts the installed parent's own checks of the machine into `d`: the crash guard baseline over
// the data folder's journal and the network retirement audit (captured right before the child is
// made, verified and released after it has exited). The audit, for the caller to look at.
inline Result<std::shared_ptr<WindowsV1RetirementAudit>> InstallMachineChecks(
    WindowsV1ParentDependencies& d, const std::filesystem::path& data) {
  namespace crashguard = networkhost::crashguard;
  auto journal = crashguard::CrashGuardJournal::Open(data / crashguard::kCrashGuardJournalName);
  if (!journal) return journal.error();
  auto baseline = std::make_shared<WindowsV1CrashGuardBaseline>(
      data, std::move(*journal), crashguard::NewNativeCrashGuardBackend());
  auto check = [baseline](const Context& c) { return baseline->Check(c); };
  Result<std::shared_ptr<WindowsV1RetirementAudit>> audit =
      PrepareWindowsV1NativeRetirementAudit(data, check);
  if (!audit) return audit.error();
  d.baseline = check;
  d.retired_network = [a = *audit](const Context& c) { return a->Verify(c); };
  d.release_audit = [a = *audit](const Context& c) { return a->Release(c); };
  d.child = [a = *audit, make = d.child](
                const Context& c, std::string_view pipe) -> Result<std::shared_ptr<ProtectedChild>> {
    if (Status captured = a->Capture(c); !captured) return captured.error();
    return make(c, pipe);
  };
  return audit;
}

}  // namespace vantora::protecteddeploy::testing
