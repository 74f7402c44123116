/*
 * Builds the service parent for the installed machine by filling a table of callbacks that
 * WindowsV1Parent::Prepare receives. The installed variant first seals the install folder, reads
 * the core's digest from the sealed manifest and hands the seal's Verify and Close to the service
 * variant, which adds the caller seal, crash guard baseline and retirement audit. The callbacks
 * share those objects through shared pointers, so each lives as long as a callback that needs it.
 * Both variants test the context and the deployment switch before touching anything, and the
 * service branch wraps the installed one for the service loop.
 */
#include "client/runtime/protected/installed_parent.h"

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/protected/assembly_caller.h"
#include "client/runtime/protected/deployment.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/path_trust.h"
#include "client/runtime/protected/retirement_audit.h"
#include "client/runtime/protected/supervisor_retirement.h"
#include "client/runtime/service/network_mode.h"

namespace vantora::protecteddeploy {
namespace {

namespace crashguard = networkhost::crashguard;

// Any failure of the step, a throw or an ended context comes out as ErrWindowsV1Parent; the step's
// own error is dropped.
Status Guarded(const Context& ctx, const std::function<Status()>& step) {
  return AssemblyCheck(ctx, step, ErrWindowsV1Parent);
}

}  // namespace

// The lock is held for the whole check, so two callers can't both act as the first and remember
// different records. With record A remembered, a journal holding B fails, and one holding A again
// passes, because a failed check leaves the remembered record as it was.
Status WindowsV1CrashGuardBaseline::Check(const Context& ctx) {
  std::lock_guard lock(mu_);
  return Guarded(ctx, [&]() -> Status {
    const std::filesystem::path path = journal_->Path();
    if (!WindowsV1ServicePathTrusted(data_, path)) return ErrWindowsV1Parent;
    Result<std::optional<crashguard::CrashGuardRecord>> first = journal_->Load();
    if (!first || !first->has_value()) return ErrWindowsV1Parent;
    // Compared before the firewall is asked, so a replaced record is refused without an
    // inspection.
    if (remembered_ && !(**first == *remembered_)) return ErrWindowsV1Parent;
    Result<crashguard::CrashGuardInventory> inventory = backend_->Inspect(ctx, **first);
    if (!inventory || *inventory != crashguard::kInventoryComplete) return ErrWindowsV1Parent;
    // The journal is read and its path tested again after the inspection. Without this, a record
    // swapped while the firewall was being asked would pass on the answer given for the old one.
    Result<std::optional<crashguard::CrashGuardRecord>> again = journal_->Load();
    if (!again || !again->has_value() || !(**again == **first) ||
        !WindowsV1ServicePathTrusted(data_, path)) {
      return ErrWindowsV1Parent;
    }
    // Set once, after every test has passed, so a record that failed is never the one later checks
    // are held to.
    if (!remembered_) remembered_ = **first;
    return OkStatus();
  });
}

Result<std::shared_ptr<WindowsV1Parent>> PrepareWindowsV1ServiceParent(
    const Context& ctx, const Bytes32& core_digest, DeploymentVerifier verifier,
    DeploymentRelease release, service::NativePolicyAcceptance acceptance) {
  if (!ProtectedPipeContext(ctx) || DeploymentSwitchSet()) return ErrWindowsV1Parent;
  // An all-zero digest counts as no digest, and both callbacks must be present because they are
  // called later without another test.
  if (std::all_of(core_digest.begin(), core_digest.end(), [](uint8_t b) { return b == 0; }) ||
      !verifier || !release) {
    return ErrWindowsV1Parent;
  }
  if (!RunsAsLocalSystem()) return ErrWindowsV1Parent;
  Result<std::filesystem::path> files =
      platform::KnownFolder(platform::KnownFolderId::kProgramFiles);
  Result<std::filesystem::path> self = platform::SelfExecutablePath();
  if (!files || !self) return ErrWindowsV1Parent;
  const std::filesystem::path install = *files / "Vantora";
  const std::filesystem::path core = install / "vantora-core.exe";
  // The running process must itself be the core image of the install folder; a copy started from
  // elsewhere is refused.
  if (!platform::SamePath(*self, core)) return ErrWindowsV1Parent;

  // The predicate tests the install folder along with each path, so a trusted file in a folder
  // that isn't trusted doesn't pass.
  Result<std::shared_ptr<SealedProtectedAssemblyCaller>> caller =
      SealedProtectedAssemblyCaller::Seal(install, [install](const std::filesystem::path& p) {
        return service::trustedManagedOptInPath(install) && service::trustedManagedOptInPath(p);
      });
  if (!caller) return ErrWindowsV1Parent;

  Result<std::filesystem::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return ErrWindowsV1Parent;
  const std::filesystem::path data = *service_data;
  Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
      crashguard::CrashGuardJournal::Open(data / crashguard::kCrashGuardJournalName);
  if (!journal) return ErrWindowsV1Parent;
  auto baseline = std::make_shared<WindowsV1CrashGuardBaseline>(
      data, std::move(*journal), crashguard::NewNativeCrashGuardBackend());
  // One baseline serves the audit, the parent's own check and the supervisor capture, so all of
  // them are held to the same remembered record.
  auto baseline_check = [baseline](const Context& c) { return baseline->Check(c); };
  Result<std::shared_ptr<WindowsV1RetirementAudit>> audit =
      PrepareWindowsV1NativeRetirementAudit(data, baseline_check);
  if (!audit) return ErrWindowsV1Parent;

  // The image trust: exactly the core image, the caller seal unchanged, the deployment verified.
  auto image_trust = [core, caller = *caller, verifier](const Context& c,
                                                        const std::filesystem::path& p) -> Status {
    // An exact comparison of the native strings, stricter than SamePath above: another spelling of
    // the same file is refused.
    if (p.native() != core.native()) return ErrWindowsV1Parent;
    if (!Guarded(c, [&] { return caller->Unchanged(c); }) ||
        !Guarded(c, [&] { return verifier(c, core); })) {
      return ErrWindowsV1Parent;
    }
    return OkStatus();
  };

  WindowsV1ParentDependencies d;
  d.authorize = [acceptance = std::move(acceptance)](const Context& c) {
    return Guarded(c, [&] {
      return service::admitServiceNetworkBootstrap(service::kModeProtectedTun, acceptance);
    });
  };
  d.deployment = [image_trust, core](const Context& c) { return image_trust(c, core); };
  d.baseline = [baseline_check](const Context& c) {
    return Guarded(c, [&] { return baseline_check(c); });
  };
  d.no_publication = [data](const Context& c) {
    return Guarded(c, [&] { return WindowsV1NoPublication(data); });
  };
  // Verify, Release and the Capture made before the child starts must all reach this one audit
  // object.
  d.retired_network = [a = *audit](const Context& c) { return a->Verify(c); };
  d.release_audit = [a = *audit](const Context& c) { return a->Release(c); };
  d.release_deployment = std::move(release);
  d.pipe = [](const Context& c) -> Result<std::shared_ptr<ProtectedLaunchListener>> {
    // Errors from the pipe, the child and the stop request pass through with their own codes
    // instead of becoming ErrWindowsV1Parent.
    Result<std::unique_ptr<ProtectedLaunchListener>> made = PrepareServiceProtectedLaunchPipe(c);
    if (!made) return made.error();
    return std::shared_ptr<ProtectedLaunchListener>(std::move(*made));
  };
  d.child = [a = *audit, image_trust, core_digest](
                const Context& c, std::string_view pipe) -> Result<std::shared_ptr<ProtectedChild>> {
    // Captured before the child is made, so the audit's capture can't include anything the child
    // does. If it fails, no child is started.
    if (!a->Capture(c)) return ErrWindowsV1Parent;
    return PrepareServiceProtectedChild(c, pipe, image_trust, core_digest);
  };
  d.capture = [data, caller = *caller, baseline_check](
                  const Context& c, ProtectedChild& child, std::string_view token,
                  std::string_view) -> Result<std::shared_ptr<ProtectedSupervisorRetirement>> {
    if (!baseline_check(c)) return ErrWindowsV1Parent;
    // The two callbacks hold the child by reference, so the child must outlive every call the
    // retirement makes to them.
    return PrepareServiceProtectedSupervisorRetirement(
        data, token, caller->sid(),
        {[&child](const Context& x) { return child.Live(x); },
         [&child](const Context& x) { return child.Exited(x); }, baseline_check});
  };
  d.stop = [](const Context& c, std::string_view pipe, std::shared_ptr<ProtectedLaunchPeer> peer,
              const Bytes32& token, std::string_view epoch) {
    return RequestWindowsV1ServiceParentStop(c, pipe, std::move(peer), token, epoch);
  };
  return WindowsV1Parent::Prepare(std::move(d));
}

Result<std::shared_ptr<WindowsV1Parent>> PrepareWindowsV1InstalledParent(
    const Context& ctx, service::NativePolicyAcceptance acceptance) {
  if (!ProtectedPipeContext(ctx) || DeploymentSwitchSet()) return ErrWindowsV1Parent;
  Result<std::filesystem::path> files =
      platform::KnownFolder(platform::KnownFolderId::kProgramFiles);
  if (!files) return ErrWindowsV1Parent;
  const std::filesystem::path install = *files / "Vantora";
  Result<std::shared_ptr<SealedWindowsV1Deployment>> seal = SealedWindowsV1Deployment::Seal(
      install,
      [install](const std::filesystem::path& p) { return TrustedWindowsV1DeploymentPath(install, p); });
  // From here a bad seal or digest gives the deployment error; the gate and folder lookup above
  // give the parent error.
  if (!seal) return ErrWindowsV1Deployment;
  std::shared_ptr<SealedWindowsV1Deployment> sealed = *seal;
  std::optional<Bytes32> digest = WindowsV1Digest(sealed->manifest().core_sha256);
  if (!digest) {
    // No parent owns the seal yet, so it is closed here. The result of Close is ignored because
    // the digest failure is what the caller has to see.
    IgnoreError(sealed->Close(ctx));
    return ErrWindowsV1Deployment;
  }
  // Both callbacks keep the seal alive. Once the parent exists, closing the seal is left to its
  // release_deployment callback; until then it is this function's job.
  Result<std::shared_ptr<WindowsV1Parent>> parent = PrepareWindowsV1ServiceParent(
      ctx, *digest,
      [sealed](const Context& c, const std::filesystem::path& image) {
        return sealed->Verify(c, image);
      },
      [sealed](const Context& c) { return sealed->Close(c); }, std::move(acceptance));
  if (!parent) {
    IgnoreError(sealed->Close(ctx));
    return parent.error();
  }
  return parent;
}

service::ProtectedServiceBranch WindowsV1ProtectedServiceBranch(
    service::NativePolicyAcceptance acceptance) {
  service::ProtectedServiceBranch branch;
  branch.acceptance = acceptance;
  // The acceptance is copied into the closure as well as the branch, so each call of prepare has
  // it to pass on.
  branch.prepare = [acceptance](const Context& ctx) -> Result<service::ProtectedServiceRun> {
    Result<std::shared_ptr<WindowsV1Parent>> parent =
        PrepareWindowsV1InstalledParent(ctx, acceptance);
    if (!parent) return parent.error();
    // The run holds the parent by shared pointer, which keeps it alive for as long as the service
    // can call the loop.
    return service::ProtectedServiceRun(
        [parent = *parent](const Context& c, platform::ServiceRequestQueue& requests,
                           platform::ServiceStatusReporter& status) {
          return RunWindowsV1ParentSCM(c, parent, requests, &status);
        });
  };
  return branch;
}

}  // namespace vantora::protecteddeploy
