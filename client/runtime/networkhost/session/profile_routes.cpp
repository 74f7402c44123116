/*
 * Turns a server endpoint and a tunnel address into routes bound to interfaces, then starts a
 * session that installs them. Arguments are checked first, then the interface table confirms the
 * tunnel adapter, and only then is the route table read to bind the plan. Failures up to that
 * point return through RefusedBeforeWriting. The leased form runs the same steps with its own
 * mutator and wraps the resulting session in one that renews the routes.
 */
#include "client/runtime/networkhost/session/profile_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/binding.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routes/plan.h"
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/networkhost/session/leased_system_routes.h"

namespace vantora::networkhost::session {
namespace {

constexpr int kTunnelPrefixBits = 30;

// Private addresses pass, because none of the tests below excludes them.
bool GlobalUnicastIPv4(const netaddr::Address& address) {
  if (!address.Is4()) return false;  // an IPv4-mapped IPv6 address is refused too
  const std::array<uint8_t, 4> bytes = address.As4();
  const bool broadcast = bytes == std::array<uint8_t, 4>{255, 255, 255, 255};
  return !address.IsUnspecified() && !broadcast && !address.IsLoopback() &&
         !address.IsMulticast() && !address.IsLinkLocal();
}

// The tunnel address is IPv4, exactly /30 and the first host of that /30.
bool FirstHostOfA30(const netaddr::Prefix& tunnel) {
  if (!tunnel.address().Is4() || tunnel.bits() != kTunnelPrefixBits) return false;
  std::array<uint8_t, 4> first = tunnel.Masked().address().As4();
  first[3] = static_cast<uint8_t>(first[3] + 1);
  return tunnel.address() == netaddr::Address::FromV4(first);
}

Status CheckPreconditions(const recovery::RecoveryJournal* journal,
                          const std::optional<netaddr::Address>& endpoint,
                          const std::optional<netaddr::Prefix>& tunnel, std::string_view tunnel_id,
                          const inventory::InterfaceSnapshotFunc& interfaces,
                          const routes::RouteMutator* mutator) {
  if (journal == nullptr || !interfaces || mutator == nullptr || !endpoint || !tunnel ||
      !GlobalUnicastIPv4(*endpoint) || !FirstHostOfA30(*tunnel) ||
      tunnel->Masked().Contains(*endpoint) || !inventory::validInterfaceID(tunnel_id)) {
    return routes::ErrRoutePlanInvalid;
  }
  return OkStatus();
}

}  // namespace

RouteSessionStart StartProfileIPv4Routes(const Context& ctx, recovery::RecoveryJournal* journal,
                                         const std::optional<netaddr::Address>& endpoint,
                                         const std::optional<netaddr::Prefix>& tunnel,
                                         int64_t tunnel_index, std::string_view tunnel_id,
                                         const inventory::InterfaceSnapshotFunc& interfaces,
                                         std::shared_ptr<routes::RouteMutator> mutator) {
  if (Status s =
          CheckPreconditions(journal, endpoint, tunnel, tunnel_id, interfaces, mutator.get());
      !s) {
    return RefusedBeforeWriting(s.error());
  }
  // Together the halves cover all IPv4 addresses, and being longer than /0 they win over a default
  // route without replacing it.
  const std::vector<netaddr::Prefix> halves = {*netaddr::Prefix::Parse("0.0.0.0/1"),
                                               *netaddr::Prefix::Parse("128.0.0.0/1")};
  Result<routes::RoutePlan> plan = routes::BuildRoutePlan(endpoint, tunnel->Masked(), halves);
  if (!plan) return RefusedBeforeWriting(plan.error());

  // One interface snapshot serves both the GUID check and the binding below, so both judge the
  // same rows.
  Result<std::vector<inventory::InterfaceSnapshot>> rows = interfaces(ctx);
  if (!rows) return RefusedBeforeWriting(rows.error());
  Result<std::string> listed = inventory::findInterfaceID(*rows, tunnel_index);
  if (!listed) return RefusedBeforeWriting(listed.error());
  // An index can come to name another adapter, so the GUID must agree before routes are bound to
  // it.
  if (!inventory::interfaceIdentityMatches(tunnel_id, *listed)) {
    return RefusedBeforeWriting(routes::ErrInterfaceIdentityUnavailable);
  }

  // The table is read through the mutator that the session will also use for its changes.
  Result<std::vector<inventory::ExistingRoute>> table = mutator->SnapshotRoutes(ctx);
  if (!table) return RefusedBeforeWriting(table.error());
  Result<routes::RouteBinding> binding =
      routes::ResolveRouteBinding(*plan, *table, *rows, tunnel_index);
  if (!binding) return RefusedBeforeWriting(binding.error());
  Result<std::vector<routes::BoundRoute>> bound = routes::BindRoutePlan(*plan, *binding);
  if (!bound) return RefusedBeforeWriting(bound.error());
  return StartRouteSession(ctx, journal, *bound, std::move(mutator));
}

LeasedProfileStart StartLeasedProfileIPv4Routes(
    const Context& ctx, recovery::RecoveryJournal* journal,
    const std::optional<netaddr::Address>& endpoint, const std::optional<netaddr::Prefix>& tunnel,
    int64_t tunnel_index, std::string_view tunnel_id,
    const inventory::InterfaceSnapshotFunc& interfaces) {
  // With a life of 30 seconds and renewal every 10, a renewal missed at second 10 still leaves the
  // routes 20 seconds.
  std::shared_ptr<LeasedRouteMutator> mutator =
      NewLeasedSystemRouteMutator(kLeaseLifetimeSeconds, kLeaseRenewalInterval);
  RouteSessionStart start = StartProfileIPv4Routes(ctx, journal, endpoint, tunnel, tunnel_index,
                                                   tunnel_id, interfaces, mutator);
  if (!start.error) return {.session = nullptr, .report = start.report, .error = start.error};
  // The start can succeed although the context has ended meanwhile, and the routes are then in the
  // table. Closing needs a context that is still live, so it gets a background one with the same
  // clock.
  if (Status ended = ctx.Check(); !ended) {
    // The caller gave up while the routes went in: take them out at once, on the session's own
    // rollback budget.
    Status closed = start.session->Close(Context::Background(ctx.clock())).error;
    // The ended context stays the reported cause, and a failed close is joined to it so that
    // neither error is lost.
    Error failure = closed ? ended.error() : Error::Join(ended.error(), closed.error());
    return {.session = nullptr, .report = start.report, .error = failure};
  }
  // The leased session gets the same mutator that added the routes, and takes ownership of the
  // route session.
  LeasedSessionStart leased =
      startLeasedSession(ctx, mutator, std::move(start.session), kLeaseRenewalInterval);
  // The report still describes the route session's start, even when the error comes from starting
  // the lease.
  return {.session = std::move(leased.session), .report = start.report, .error = leased.error};
}

}  // namespace vantora::networkhost::session
