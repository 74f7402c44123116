#include "client/runtime/cmd/vantora-guard/owned_backend.h"

#include <functional>
#include <utility>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::guardtool {

namespace {

using networkhost::crashguard::CrashGuardBackend;
using networkhost::crashguard::CrashGuardInventory;
using networkhost::crashguard::CrashGuardRecord;
using networkhost::ownership::NetworkOwnerLease;

class OwnedBackend final : public CrashGuardBackend {
 public:
  OwnedBackend(std::shared_ptr<NetworkOwnerLease> lease,
               std::shared_ptr<CrashGuardBackend> delegate)
      : lease_(std::move(lease)), delegate_(std::move(delegate)) {}

  Result<CrashGuardInventory> Inspect(const Context& ctx, const CrashGuardRecord& record) override {
    Result<CrashGuardInventory> inventory = journal::ErrRecoveryBlocked;
    Status owned = Owned([&]() -> Status {
      inventory = delegate_->Inspect(ctx, record);
      return inventory ? OkStatus() : inventory.error();
    });
    if (!owned) return owned.error();
    return inventory;
  }

  Status InstallAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    return Owned([&] { return delegate_->InstallAtomic(ctx, record); });
  }

  Status RetireAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    return Owned([&] { return delegate_->RetireAtomic(ctx, record); });
  }

 private:
  // The delegate's failure as it is; anything the lease refused as ErrRecoveryBlocked.
  Status Owned(const std::function<Status()>& call) {
    if (lease_ == nullptr || delegate_ == nullptr) return journal::ErrRecoveryBlocked;
    Status pinned = lease_->Pinned(call, /*verify_after=*/true);
    if (pinned) return OkStatus();
    // The lease answers with errNetworkOwner alone (a fault of the call too): any other failure
    // is the call's own, and the lease was proven again after it.
    if (!pinned.error().Is(networkhost::ownership::errNetworkOwner)) return pinned;
    return journal::ErrRecoveryBlocked;
  }

  std::shared_ptr<NetworkOwnerLease> lease_;
  std::shared_ptr<CrashGuardBackend> delegate_;
};

}  // namespace

std::unique_ptr<CrashGuardBackend> NewOwnedNativeCrashGuardBackend(
    std::shared_ptr<NetworkOwnerLease> lease, std::shared_ptr<CrashGuardBackend> delegate) {
  return std::make_unique<OwnedBackend>(std::move(lease), std::move(delegate));
}

}  // namespace vantora::guardtool
