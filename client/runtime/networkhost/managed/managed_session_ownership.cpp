/*
 * Runs each reservation and each stop confirmation as one turn of the network lifecycle: take the
 * lease, ask the admission gate while holding it, then let the lease change the registration. The
 * active session id is kept by the lifecycle, so the ownership object holds two shared pointers
 * and no state of its own. The factories that take journals build a recovery gate over them, wrap
 * it as a SessionAdmission and end in the two-argument factory.
 */
#include "client/runtime/networkhost/managed/managed_session_ownership.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/recovery/gate.h"

namespace vantora::networkhost::managed {
namespace {

using ownership::NetworkLifecycleLease;

// One turn of `operation`: the gate is asked with the token held, then `step` runs on the
// lease. The token goes back on every path (the lease releases itself when it goes).
template <class Step>
Status UnderLifecycle(ownership::NetworkLifecycle& lifecycle, const SessionAdmission& gate,
                      const Context& ctx, std::string_view operation, Step step) {
  // Begin comes first, so the gate's answer is still covered by the lease when `step` runs. A
  // failed Begin returns before the gate is asked.
  Result<std::unique_ptr<NetworkLifecycleLease>> lease = lifecycle.Begin(ctx, operation);
  if (!lease) return lease.error();
  if (Status allowed = gate.Allow(ctx); !allowed) return allowed;
  return step(**lease);
}

// Adapts the concrete recovery gate to SessionAdmission and owns it by value, so the ownership
// depends on the interface alone.
class GateAdmission final : public SessionAdmission {
 public:
  explicit GateAdmission(recovery::RecoveryGate gate) : gate_(std::move(gate)) {}
  Status Allow(const Context& ctx) const override { return gate_.Allow(ctx); }

 private:
  recovery::RecoveryGate gate_;
};

// A gate that refused its set of journals passes its own error through; `gate` is moved from only
// after that check.
Result<std::shared_ptr<ManagedSessionOwnership>> OverGate(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle, Result<recovery::RecoveryGate> gate) {
  if (!gate) return gate.error();
  return NewManagedSessionOwnership(std::move(lifecycle),
                                    std::make_shared<GateAdmission>(std::move(*gate)));
}

}  // namespace

Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnership(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const recovery::RecoveryJournal> route,
    std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> dns) {
  // Checked before the gate is built, so a null lifecycle gives this error whatever the journals
  // are.
  if (lifecycle == nullptr) return journal::ErrRecoveryInvalid;
  return OverGate(std::move(lifecycle),
                  recovery::RecoveryGate::NewWithDNS(std::move(route), dns::WatchDNSJournals(dns)));
}

Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnershipWithTrafficFilter(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const recovery::RecoveryJournal> route,
    std::shared_ptr<const filter::TrafficFilterJournal> filter,
    std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> dns) {
  if (lifecycle == nullptr) return journal::ErrRecoveryInvalid;
  return OverGate(std::move(lifecycle),
                  recovery::RecoveryGate::NewWithTrafficFilter(std::move(route), std::move(filter),
                                                               dns::WatchDNSJournals(dns)));
}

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
  // The public constructor checks nothing, so an object made without a factory can hold null
  // pointers; both methods test for that before dereferencing.
  if (lifecycle_ == nullptr || gate_ == nullptr) return journal::ErrRecoveryInvalid;
  return UnderLifecycle(
      *lifecycle_, *gate_, ctx, ownership::kLifecycleConnect,
      [&](NetworkLifecycleLease& lease) { return lease.RegisterSession(session_id); });
}

Status ManagedSessionOwnership::ConfirmStopped(const Context& ctx, std::string_view session_id) {
  if (lifecycle_ == nullptr || gate_ == nullptr) return journal::ErrRecoveryInvalid;
  // The gate answers before the id is compared: while a journal is pending, even a wrong id gets
  // the gate's refusal and not a mismatch.
  return UnderLifecycle(
      *lifecycle_, *gate_, ctx, ownership::kLifecycleStop,
      [&](NetworkLifecycleLease& lease) { return lease.ConfirmStopped(session_id); });
}

}  // namespace vantora::networkhost::managed
