// The managed profile's IPv4 routes: a host route to the tunnel server through the physical
// uplink and the two half-default routes 0.0.0.0/1 and 128.0.0.0/1 into the tunnel adapter,
// started as one route session, and the leased form whose routes expire unless renewed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/networkhost/session/leased_session.h"
#include "client/runtime/networkhost/session/route_session.h"

namespace vantora::networkhost::session {

// `tunnel` is the tunnel adapter's own address with its prefix length (host bits set).
// Refused with ErrRoutePlanInvalid (phase "prepare", nothing read or written) unless the
// endpoint is a global unicast IPv4 address (private allowed), the tunnel address is the first
// host of a /30 that does not hold the endpoint, and the tunnel GUID is canonical text. The
// GUID must be the one the interface table shows for the tunnel index
// (ErrInterfaceIdentityUnavailable before any route is read or changed).
RouteSessionStart StartProfileIPv4Routes(const Context& ctx, recovery::RecoveryJournal* journal,
                                         const std::optional<netaddr::Address>& endpoint,
                                         const std::optional<netaddr::Prefix>& tunnel,
                                         int64_t tunnel_index, std::string_view tunnel_id,
                                         const inventory::InterfaceSnapshotFunc& interfaces,
                                         std::shared_ptr<routes::RouteMutator> mutator);

struct LeasedProfileStart {
  std::unique_ptr<LeasedSession> session;
  routes::TransactionReport report;
  Status error;
};

// The same routes on the system table, each living 30 seconds and renewed every 10 seconds by
// the leased session. A context that ended by the time the routes are in closes them at once.
LeasedProfileStart StartLeasedProfileIPv4Routes(const Context& ctx,
                                                recovery::RecoveryJournal* journal,
                                                const std::optional<netaddr::Address>& endpoint,
                                                const std::optional<netaddr::Prefix>& tunnel,
                                                int64_t tunnel_index, std::string_view tunnel_id,
                                                const inventory::InterfaceSnapshotFunc& interfaces);

}  // namespace vantora::networkhost::session
