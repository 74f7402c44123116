// The installed service parent: the service parent filled with the checks and actions of the
// installed machine — the sealed deployment of the install folder, the sealed owner.sid caller,
// the crash guard baseline remembered from its first proof, the data folder without a leftover
// host token, the network retirement audit around the child, the launch pipe, the child from the
// install folder's core image, the supervisor retirement of its token and the stop request. Both
// constructors answer ErrWindowsV1Parent while the deployment switch is set.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/service_parent.h"
#include "client/runtime/service/network_mode.h"
#include "client/runtime/service/service_wrapper.h"

namespace vantora::protecteddeploy {

// The crash guard baseline: the journal in the data folder is trusted, holds a record that the
// firewall shows complete, reads the same before and after, and equals the first record that
// passed (remembered for the parent's life).
class WindowsV1CrashGuardBaseline {
 public:
  WindowsV1CrashGuardBaseline(std::filesystem::path data_folder,
                              std::unique_ptr<networkhost::crashguard::CrashGuardJournal> journal,
                              std::unique_ptr<networkhost::crashguard::CrashGuardBackend> backend)
      : data_(std::move(data_folder)), journal_(std::move(journal)), backend_(std::move(backend)) {}

  Status Check(const Context& ctx);

 private:
  std::mutex mu_;
  std::filesystem::path data_;
  std::unique_ptr<networkhost::crashguard::CrashGuardJournal> journal_;
  std::unique_ptr<networkhost::crashguard::CrashGuardBackend> backend_;
  std::optional<networkhost::crashguard::CrashGuardRecord> remembered_;
};

using DeploymentVerifier = std::function<Status(const Context&, const std::filesystem::path&)>;
using DeploymentRelease = std::function<Status(const Context&)>;

// The parent over a sealed deployment whose core has `core_digest`. Its authority is the
// admission of the protected mode with `acceptance` (none: always refused).
Result<std::shared_ptr<WindowsV1Parent>> PrepareWindowsV1ServiceParent(
    const Context& ctx, const Bytes32& core_digest, DeploymentVerifier verifier,
    DeploymentRelease release, service::NativePolicyAcceptance acceptance = {});

// Seals the install folder's deployment and prepares the parent over it; the seal is closed
// again when the parent cannot be made.
Result<std::shared_ptr<WindowsV1Parent>> PrepareWindowsV1InstalledParent(
    const Context& ctx, service::NativePolicyAcceptance acceptance = {});

// The service's protected mode: admitted by `acceptance` (the product has none, so the mode
// choice refuses it before anything is made), the installed parent prepared, and its service loop
// as the service's run.
service::ProtectedServiceBranch WindowsV1ProtectedServiceBranch(
    service::NativePolicyAcceptance acceptance = {});

}  // namespace vantora::protecteddeploy
