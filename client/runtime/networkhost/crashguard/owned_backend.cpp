/*
 * Wraps a crash guard backend so that its operations run only inside the pinned section of a
 * network owner lease. Each operation hands a lambda to WithOwner, which checks the context,
 * enters the section, calls the delegate and decides whose error the caller sees. Inspect also
 * carries its inventory out through a captured variable, because WithOwner returns only a Status.
 */
#include "client/runtime/networkhost/crashguard/owned_backend.h"

#include <functional>
#include <optional>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::crashguard {

namespace {

using journal::ErrRecoveryBlocked;

class OwnedCrashGuardBackend final : public CrashGuardBackend {
 public:
  OwnedCrashGuardBackend(std::shared_ptr<ownership::NetworkOwnerLease> owner,
                         std::shared_ptr<CrashGuardBackend> delegate)
      : owner_(std::move(owner)), delegate_(std::move(delegate)) {}

  Result<CrashGuardInventory> Inspect(const Context& ctx, const CrashGuardRecord& record) override {
    // Holds a refusal until the lambda runs, which may never happen.
    Result<CrashGuardInventory> inventory = ErrRecoveryBlocked;
    Status s = WithOwner(ctx, [&]() -> Status {
      inventory = delegate_->Inspect(ctx, record);
      return inventory ? OkStatus() : Status(inventory.error());
    });
    if (!s) return s.error();
    return inventory;
  }

  Status InstallAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    return WithOwner(ctx, [&] { return delegate_->InstallAtomic(ctx, record); });
  }

  Status RetireAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    return WithOwner(ctx, [&] { return delegate_->RetireAtomic(ctx, record); });
  }

 private:
  // The pinned section proves the lease before and after; the context is checked at both
  // points too. A refusal of the lease, before or after, is ErrRecoveryBlocked; an operation that
  // failed keeps its own error; a fault inside it keeps the pinned section's error.
  Status WithOwner(const Context& ctx, const std::function<Status()>& operation) {
    if (!owner_ || !delegate_ || !ctx.Check()) return ErrRecoveryBlocked;
    bool started = false;
    std::optional<Status> result;
    Status pinned = owner_->Pinned(
        [&]() -> Status {
          // Entering the section can wait for the lease's mutex, so the context may have ended
          // since the first check.
          if (!ctx.Check()) return ErrRecoveryBlocked;
          started = true;
          result = operation();
          // The operation's own failure travels in `result`; what Pinned returns then speaks only
          // of the lease, the context or a fault.
          return OkStatus();
        },
        /*verify_after=*/true);
    // Tested first, so a delegate's error wins even if the lease was lost as well.
    if (result && !*result) return *result;
    // Started without a result means the operation broke off before giving a Status, so the
    // section's error is kept. If an install succeeded and the lease then failed its proof,
    // `result` is set and the answer is ErrRecoveryBlocked.
    if (!pinned) return started && !result ? pinned : Status(ErrRecoveryBlocked);
    if (!ctx.Check()) return ErrRecoveryBlocked;
    return OkStatus();
  }

  const std::shared_ptr<ownership::NetworkOwnerLease> owner_;
  const std::shared_ptr<CrashGuardBackend> delegate_;
};

}  // namespace

std::unique_ptr<CrashGuardBackend> NewOwnedCrashGuardBackend(
    std::shared_ptr<ownership::NetworkOwnerLease> owner,
    std::shared_ptr<CrashGuardBackend> delegate) {
  return std::make_unique<OwnedCrashGuardBackend>(std::move(owner), std::move(delegate));
}

std::unique_ptr<CrashGuardBackend> NewOwnedNativeCrashGuardBackend(
    std::shared_ptr<ownership::NetworkOwnerLease> owner) {
  return NewOwnedCrashGuardBackend(std::move(owner), NewNativeCrashGuardBackend());
}

}  // namespace vantora::networkhost::crashguard
