/*
 * Decides whether a route table entry still carries the host's lease and, if so, extends it by
 * reading the current row, checking it and writing it back.
 */
#include "client/runtime/networkhost/session/lease_rules.h"

#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::session {

Status CheckLeasedEntry(const platform::ForwardRow& entry, uint32_t lifetime) {
  if (entry.immortal || entry.valid_lifetime > lifetime ||
      entry.protocol != platform::kRouteProtocolNetMgmt || entry.metric != kLeasedRouteMetric) {
    return routes::ErrRouteOwnershipUncertain;
  }
  return OkStatus();
}

Status RenewLeasedRoute(const Context& ctx, const platform::ForwardRow& key, uint32_t lifetime) {
  Result<platform::ForwardRow> entry = platform::GetRoute(ctx, key);
  if (!entry) return entry.error();
  if (Status s = CheckLeasedEntry(*entry, lifetime); !s) return s;
  entry->valid_lifetime = lifetime;
  entry->preferred_lifetime = lifetime;
  // Checked again after the read, so a caller that gave up meanwhile causes no write.
  if (Status s = ctx.Check(); !s) return s;
  return platform::SetRoute(ctx, *entry);
}

}  // namespace vantora::networkhost::session
