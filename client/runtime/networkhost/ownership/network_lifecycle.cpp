/*
 * Serializes network work with one token and one registered session id. Begin waits for the token
 * and hands it out as a lease, RegisterSession and ConfirmStopped change the id through that
 * lease, and Release or the destructor returns the token. The id outlives the lease that set it,
 * so after a connect gives its turn back, Begin refuses anything but a stop until ConfirmStopped
 * clears the id.
 */
#include "client/runtime/networkhost/ownership/network_lifecycle.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"

namespace vantora::networkhost::ownership {
namespace {

bool KnownOperation(std::string_view operation) {
  return operation == kLifecycleConnect || operation == kLifecycleStop ||
         operation == kLifecycleRecover;
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The object must be owned by a shared
// pointer, because Begin calls shared_from_this.
std::shared_ptr<NetworkLifecycle> NewNetworkLifecycle() {
  return std::shared_ptr<NetworkLifecycle>(new NetworkLifecycle());
}

std::string ActiveSession(const NetworkLifecycle* lifecycle) {
  return lifecycle == nullptr ? std::string() : lifecycle->ActiveSession();
}

Result<std::unique_ptr<NetworkLifecycleLease>> NetworkLifecycle::Begin(const Context& ctx,
                                                                       std::string_view operation) {
  if (!KnownOperation(operation)) return journal::ErrRecoveryInvalid;
  if (std::optional<Error> err = ctx.Err()) return *err;
  {
    std::unique_lock lock(token_.mutex());
    if (!token_.Wait(lock, ctx, [this] { return token_available_; })) {
      return ctx.Err().value_or(Error("context canceled"));
    }
    token_available_ = false;
  }
  // The context may have ended while the token was being taken: the work would start on a
  // context that is already over.
  if (std::optional<Error> err = ctx.Err()) {
    PutTokenBack();
    return *err;
  }
  bool registered;
  {
    std::lock_guard hold(mu_);
    registered = !active_.empty();
  }
  // Tested only once the token is held, so a connect that waited behind another one sees the id
  // which that one registered.
  if (registered && operation != kLifecycleStop) {
    PutTokenBack();
    return ErrNetworkLifecycleBusy;
  }
  return std::make_unique<NetworkLifecycleLease>(shared_from_this(), std::string(operation));
}

std::string NetworkLifecycle::ActiveSession() const {
  std::lock_guard hold(mu_);
  return active_;
}

void NetworkLifecycle::PutTokenBack() {
  {
    std::lock_guard hold(token_.mutex());
    token_available_ = true;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into it.
  token_.NotifyAll();
}

NetworkLifecycleLease::NetworkLifecycleLease(std::shared_ptr<NetworkLifecycle> owner,
                                             std::string operation)
    : owner_(std::move(owner)), operation_(std::move(operation)) {}

NetworkLifecycleLease::~NetworkLifecycleLease() { Release(); }

Status NetworkLifecycleLease::ChangeSession(std::string_view kind, std::string_view id) {
  // Held for the whole change, so a concurrent Release cannot return the token halfway through it.
  std::lock_guard hold(mu_);
  if (released_ || owner_ == nullptr) return ErrNetworkLifecycleLeaseClosed;
  // A "recover" lease fails here for both callers, since neither passes its kind.
  if (operation_ != kind || !journal::validRecoveryID(id)) return journal::ErrRecoveryInvalid;
  std::lock_guard hold_owner(owner_->mu_);
  if (kind == kLifecycleConnect) {
    if (!owner_->active_.empty()) return ErrNetworkLifecycleBusy;
    owner_->active_ = std::string(id);
  } else {
    if (owner_->active_ != id) return journal::ErrRecoveryIDMismatch;
    owner_->active_.clear();
  }
  return OkStatus();
}

Status NetworkLifecycleLease::RegisterSession(std::string_view id) {
  return ChangeSession(kLifecycleConnect, id);
}

Status NetworkLifecycleLease::ConfirmStopped(std::string_view id) {
  return ChangeSession(kLifecycleStop, id);
}

void NetworkLifecycleLease::Release() {
  std::lock_guard hold(mu_);
  if (released_ || owner_ == nullptr) return;
  // Marks the lease closed before the token goes back; a second return could free a token that
  // another lease already holds.
  released_ = true;
  owner_->PutTokenBack();
}

}  // namespace vantora::networkhost::ownership
