// Ownership of managed tunnel sessions: a session id is reserved before a managed tunnel starts
// and confirmed stopped after it ends, each step under its own turn of the owner's network
// lifecycle and refused while any recovery journal still holds a record.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "client/runtime/tunnelview/managed_tunnel.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::managed {

// The admission the ownership asks before each step: no error while no recovery journal (route,
// adapter intent, DNS, egress filter) holds a record; recovery_required while one does; a
// journal's load error when one cannot be read. The recovery gate is the one this host uses.
class SessionAdmission {
 public:
  virtual ~SessionAdmission() = default;
  virtual Status Allow(const Context& ctx) const = 0;
};

class ManagedSessionOwnership final : public engine::ManagedTunnelOwnership {
 public:
  ManagedSessionOwnership(std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
                          std::shared_ptr<const SessionAdmission> gate);

  // Registers `session_id` as the lifecycle's active session. Waits for the lifecycle's token
  // (or the end of `ctx`); network_lifecycle_session_active while a session is registered;
  // the gate's refusal while a journal is pending; recovery_record_invalid for an id that is
  // not a recovery id. A refusal registers nothing.
  Status ReserveSession(const Context& ctx, std::string_view session_id) override;

  // Clears the registration of `session_id` under a "stop" turn. The gate's refusal (the id
  // stays registered: a teardown that left a journal is not over); recovery_record_id_mismatch
  // for any other id, or when none is registered.
  Status ConfirmStopped(const Context& ctx, std::string_view session_id) override;

 private:
  const std::shared_ptr<ownership::NetworkLifecycle> lifecycle_;
  const std::shared_ptr<const SessionAdmission> gate_;
};

// recovery_record_invalid when the lifecycle or the gate is missing.
Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnership(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const SessionAdmission> gate);

// The ownership over the recovery gate of the route journal (with its adapter intent journal)
// and the DNS journals, IPv4 first: at most two, none missing, every path different from the
// others ignoring letter case; else recovery_record_invalid.
Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnership(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const recovery::RecoveryJournal> route,
    std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> dns);

// The same with the managed egress filter's journal watched as well.
Result<std::shared_ptr<ManagedSessionOwnership>> NewManagedSessionOwnershipWithTrafficFilter(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const recovery::RecoveryJournal> route,
    std::shared_ptr<const filter::TrafficFilterJournal> filter,
    std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> dns);

}  // namespace vantora::networkhost::managed
