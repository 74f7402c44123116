/*
 * Lets one operation id at a time own a proxy and runs the tracked operations on it one after
 * another. Connect, health check, reconcile and shutdown hold the lease during their backend
 * calls; mu_ guards the owner, phase, closing flag and cancel scope and is not held across those
 * calls. A connect records its owner before it calls the backend, and the owner is cleared only
 * after a stop and a proof of retirement. State queries and the cancel in Shutdown need mu_ alone,
 * so they get through while a slow connect holds the lease.
 */
#include "client/runtime/engine/manager/owned_proxy.h"

#include "client/runtime/engine/manager/manager.h"

namespace vantora::engine {
namespace {

// Overrides both optional capabilities too, so it never falls back to the base class's empty
// answers. It shares ownership of the manager, which therefore lives at least as long as this
// backend.
class EngineBackend final : public OwnedProxyBackend {
 public:
  explicit EngineBackend(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  Status Connect(const Context& ctx, const EngineProfile& profile) override {
    return manager_->Connect(ctx, profile);
  }
  Status Stop(const Context& ctx) override { return manager_->Stop(ctx); }
  Status ConfirmProxyRetired(const Context& ctx) override {
    return manager_->ConfirmProxyRetired(ctx);
  }
  std::optional<std::string> State() const override { return manager_->State(); }
  std::optional<Status> HealthRemote(const Context& ctx, const EngineProfile& profile) override {
    return manager_->HealthRemote(ctx, profile);
  }

 private:
  const std::shared_ptr<Manager> manager_;
};

}  // namespace

std::shared_ptr<OwnedProxyBackend> EngineManagerBackend(std::shared_ptr<Manager> manager) {
  return std::make_shared<EngineBackend>(std::move(manager));
}

// The returned handle holds a null pointer with a custom deleter, which still runs when the last
// copy goes. Every return path of a caller thus releases the lease. Success shows in the Result,
// not in the pointer, and the handle must not outlive this object, which the deleter captures.
Result<std::shared_ptr<void>> OwnedProxyManager::Acquire(const Context& ctx) {
  if (!backend_) return Error(kProxyOwnerNotInitialized);
  if (Status s = lease_.Acquire(ctx); !s) return s.error();
  return std::shared_ptr<void>(nullptr, [this](void*) { lease_.Release(); });
}

// Id and profile are checked before the lease, so a malformed request is refused without waiting
// for a running operation.
Result<OwnedProxyManager::ProfileTurn> OwnedProxyManager::EnterWithProfile(
    const Context& ctx, const std::string& id, const EngineProfile& profile) {
  if (!validProxyOwner(id)) return Error(kProxyOwnerRequired);
  if (profile.tun_enabled) return Error(kProxyOnlyRequired);
  Result<std::shared_ptr<void>> release = Acquire(ctx);
  if (!release) return release.error();
  return ProfileTurn{std::move(*release), WithCancel(ctx)};
}

Status OwnedProxyManager::Connect(const Context& ctx, const std::string& id,
                                  const EngineProfile& profile) {
  Result<ProfileTurn> turn = EnterWithProfile(ctx, id, profile);
  if (!turn) return turn.error();
  ScopedContext& op = turn->op;
  {
    // Checked only now, with the lease held, because Shutdown may have set `closing_` during the
    // wait.
    std::lock_guard lock(mu_);
    if (closing_) return Error(kProxyOwnerClosing);
    // The same id is refused as well: after a failed connect, only a reconcile makes room for
    // another try.
    if (!owner_.empty()) return Error(kProxyOwnerBusy);
    owner_ = id;
    phase_ = std::string(kPhaseConnecting);
    // Published under the same lock as the `closing_` check. A shutdown either comes first and
    // this connect is refused, or it finds this scope and cancels it.
    operation_cancel_ = std::make_shared<CancelScope>(std::move(op.cancel));
  }
  bool returned = false;
  Status result = Error("connect_failed");
  // The destructor also runs if the backend throws; `returned` is then still false and the phase
  // becomes cleanup required. Being declared after `turn`, it runs before the lease is released,
  // so the next holder sees the final phase.
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } on_exit{[&] {
    std::shared_ptr<CancelScope> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(operation_cancel_);
      // Anything but a clean return leaves the proxy claimed until it is reconciled.
      phase_ = std::string(returned && result && !op.ctx.Done() ? kPhaseActive
                                                                : kPhaseCleanupRequired);
    }
    // Must follow the choice of phase, which reads op.ctx.Done(): cancelling first would make
    // every success look abandoned.
    if (cancel) cancel->Cancel();
  }};
  result = backend_->Connect(op.ctx, profile);
  if (result) {
    if (std::optional<Error> ended = op.ctx.Err()) result = *ended;
  }
  returned = true;
  return result;
}

Status OwnedProxyManager::Reconcile(const Context& ctx, const std::string& id) {
  if (!validProxyOwner(id)) return Error(kProxyOwnerRequired);
  Result<std::shared_ptr<void>> release = Acquire(ctx);
  if (!release) return release.error();
  std::string owner;
  {
    // The phase is marked before the stop, so if a later step fails the owner and the need for
    // cleanup remain and the call can be repeated.
    std::lock_guard lock(mu_);
    owner = owner_;
    if (owner == id) phase_ = std::string(kPhaseCleanupRequired);
  }
  // With no owner, any well-formed id may ask. Nothing is stopped; the answer is only the
  // backend's proof.
  if (owner.empty()) return backend_->ConfirmProxyRetired(ctx);
  if (owner != id) return Error(kProxyOwnerMismatch);
  if (Status s = backend_->Stop(ctx); !s) return s;
  if (Status s = backend_->ConfirmProxyRetired(ctx); !s) return s;
  if (std::optional<Error> ended = ctx.Err()) return *ended;
  std::lock_guard lock(mu_);
  owner_.clear();
  phase_.clear();
  return OkStatus();
}

// The caller must hold mu_. The backend is asked with the lock held, so its State must not call
// back into this object.
std::string OwnedProxyManager::StateLocked() const {
  if (closing_) return "host_stopping";
  if (owner_.empty()) return "idle";
  if (phase_ != kPhaseActive) return phase_;
  return backend_->State().value_or("unknown");
}

std::string OwnedProxyManager::State() const {
  if (!backend_) return "unknown";
  std::lock_guard lock(mu_);
  return StateLocked();
}

std::string OwnedProxyManager::OperationID() const {
  std::lock_guard lock(mu_);
  return owner_;
}

// One lock covers both values; separate calls to State and OperationID could straddle a change of
// owner.
std::pair<std::string, std::string> OwnedProxyManager::ProxyStatus() const {
  if (!backend_) return {"unknown", ""};
  std::lock_guard lock(mu_);
  return {StateLocked(), owner_};
}

Status OwnedProxyManager::HealthForOperation(const Context& ctx, const std::string& id,
                                             const EngineProfile& profile) {
  Result<ProfileTurn> turn = EnterWithProfile(ctx, id, profile);
  if (!turn) return turn.error();
  ScopedContext& op = turn->op;
  {
    std::lock_guard lock(mu_);
    // Tested before the owner, so after a shutdown any id gets "not active" rather than a
    // mismatch.
    if (closing_ || owner_.empty() || phase_ != kPhaseActive) return Error(kProxyOwnerNotActive);
    if (owner_ != id) return Error(kProxyOwnerMismatch);
    operation_cancel_ = std::make_shared<CancelScope>(std::move(op.cancel));
  }
  std::optional<Status> checked = backend_->HealthRemote(op.ctx, profile);
  // An empty answer means the backend has no health check, which counts as a failure. No failed
  // check changes the phase.
  Status result = checked ? *checked : Status(Error(kProxyHealthUnavailable));
  if (result) {
    if (std::optional<Error> ended = op.ctx.Err()) result = *ended;
  }
  std::shared_ptr<CancelScope> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(operation_cancel_);
  }
  if (cancel) cancel->Cancel();
  return result;
}

Status OwnedProxyManager::Shutdown(const Context& ctx) {
  if (!backend_) return Error(kProxyOwnerNotInitialized);
  {
    std::lock_guard lock(mu_);
    // Set before waiting for the lease and never reset, so new connects stay refused even if a
    // later step fails. Shutdown can then be called again.
    closing_ = true;
    // A running connect or health check ends now, so the host's exit does not wait for it.
    if (operation_cancel_) operation_cancel_->Cancel();
  }
  Result<std::shared_ptr<void>> release = Acquire(ctx);
  if (!release) return release.error();
  // Stops the backend whether or not an owner is recorded.
  if (Status s = backend_->Stop(ctx); !s) return s;
  if (Status s = backend_->ConfirmProxyRetired(ctx); !s) return s;
  if (std::optional<Error> ended = ctx.Err()) return *ended;
  std::lock_guard lock(mu_);
  owner_.clear();
  phase_.clear();
  return OkStatus();
}

}  // namespace vantora::engine
