#include "client/runtime/networkhost/managed/managed_session_ownership.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::managed {
namespace {

using ownership::NetworkLifecycleLease;

// One turn of `operation`: the gate is asked with the token held, then `step` runs on the
// lease. The token goes back on every path (the lease releases itself when it goes).
template <class Step>
Status UnderLifecycle(ownership::NetworkLifecycle& lifecycle, const SessionAdmission& gate,
                      const Context& ctx, std::string_view operation, Step step) {
  Result<std::unique_ptr<NetworkLifecycleLease>> lease = lifecycle.Begin(ctx, operation);
  if (!lease) return lease.error();
  if (Status allowed = gate.Allow(ctx); !allowed) return allowed;
  return step(**lease);
}

}  // namespace

ManagedSessionOwnership::ManagedSessionOwnership(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const SessionAdmission> gate)
    : lifecycle_(std::move(lifecycle)), gate_(std::move(gate)) {}

Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnership(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const SessionAdmission> gate) {
  if (lifecycle == nullptr || gate == nullptr) return journal::ErrRecoveryInvalid;
  return std::make_shared<ManagedSessionOwnership>(std::move(lifecycle), std::move(gate));
}

Status ManagedSessionOwnership::ReserveSession(const Context& ctx, std::string_view session_id) {
  if (lifecycle_ == nullptr || gate_ == nullptr) return journal::ErrRecoveryInvalid;
  return UnderLifecycle(
      *lifecycle_, *gate_, ctx, ownership::kLifecycleConnect,
      [&](NetworkLifecycleLease& lease) { return lease.RegisterSession(session_id); });
}

Status ManagedSessionOwnership::ConfirmStopped(const Context& ctx, std::string_view session_id) {
  if (lifecycle_ == nullptr || gate_ == nullptr) return journal::ErrRecoveryInvalid;
  return UnderLifecycle(
      *lifecycle_, *gate_, ctx, ownership::kLifecycleStop,
      [&](NetworkLifecycleLease& lease) { return lease.ConfirmStopped(session_id); });
}

}  // namespace vantora::networkhost::managed
