/*
 * Picks a probe address for a managed tunnel, then shows that traffic to it goes through the
 * tunnel. The first stage turns the profile's health URL into a target holding the URL, one public
 * IPv4 address and the port; the second checks the route table for that address and only then
 * sends the request to it. The stages share no state: the target carries all the second one needs,
 * so it has to be prepared first. Separate error texts tell trouble with the target, the route and
 * the egress apart.
 */
#include "client/runtime/managedtun/dataplane.h"

#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/http_exchange.h"
#include "client/runtime/managedtun/shared.h"
#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::managedtun {
namespace {

namespace inventory = networkhost::inventory;

// Lower case hexadecimal digits and hyphens at 8, 13, 18 and 23, not all zero.
bool CanonicalGuid(std::string_view id) { return inventory::validInterfaceID(id); }

Error Unavailable() { return Error(kManagedProbeTargetUnavailable); }

}  // namespace

// Asks for IPv4 alone, because the candidate loop in prepareManagedProbeTarget passes over
// anything that is not a public IPv4 address.
ProbeLookup SystemProbeLookup() {
  return [](const Context& ctx, std::string_view host) {
    return platform::namelookup::Resolve(ctx, host, platform::namelookup::Family::kIPv4);
  };
}

Result<managedProbeTarget> prepareManagedProbeTarget(const Context& ctx,
                                                     const profile::Profile& profile,
                                                     const netaddr::Address& endpoint,
                                                     const ProbeLookup& lookup) {
  if (Status live = ctx.Check(); !live) return live.error();
  std::optional<HttpURL> url = ParseHttpURL(profile.HealthURL);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_user ||
      url->has_fragment) {
    return Unavailable();
  }
  const std::string port = url->EffectivePort();
  const int port_number = std::atoi(port.c_str());
  // The port travels on as text, so it must be the plain form of its number: "0443" would convert
  // to 443, but "443" is not the text given, and it is refused.
  if (port_number < 1 || port_number > 65535 || std::to_string(port_number) != port) {
    return Unavailable();
  }
  std::vector<netaddr::Address> candidates;
  // A literal host never reaches the lookup, which may then be null;
  // preparePinnedManagedProbeTarget relies on this.
  if (Result<netaddr::Address> literal = netaddr::Address::Parse(url->host)) {
    candidates.push_back(*literal);
  } else {
    if (!lookup) return Unavailable();
    Result<std::vector<netaddr::Address>> found = lookup(ctx, url->host);
    if (!found) {
      if (ctx.Done()) return *ctx.Err();
      return Unavailable();
    }
    candidates = std::move(*found);
  }
  for (const netaddr::Address& candidate : candidates) {
    const netaddr::Address address = candidate.Unmap();
    // The endpoint is ruled out because a route of its own, such as a /32 on the uplink, would
    // make checkManagedProbeRoute refuse it later.
    if (IsPublicIPv4(address) && address != endpoint.Unmap()) {
      return managedProbeTarget{profile.HealthURL, address, port};
    }
  }
  return Unavailable();
}

Result<managedProbeTarget> preparePinnedManagedProbeTarget(const Context& ctx,
                                                           const profile::Profile& profile,
                                                           const netaddr::Address& endpoint,
                                                           const netaddr::Address& bootstrap) {
  const netaddr::Address pinned = bootstrap.Unmap();
  if (!IsPublicIPv4(pinned) || pinned == endpoint.Unmap()) return Unavailable();
  std::optional<HttpURL> url = ParseHttpURL(profile.HealthURL);
  if (!url || url->host.empty()) return Unavailable();
  // The URL's own rules (scheme, user information, fragment, port) still decide; the literal
  // is then the only candidate.
  if (url->has_user || url->has_fragment) return Unavailable();
  profile::Profile literal = profile;
  literal.HealthURL =
      url->scheme + "://" + pinned.ToString() + ":" + url->EffectivePort() + url->path;
  Result<managedProbeTarget> target = prepareManagedProbeTarget(ctx, literal, endpoint, nullptr);
  if (!target) return target.error();
  // Returns the profile's own URL, not the rebuilt one, so that the request still names the real
  // host.
  return managedProbeTarget{profile.HealthURL, pinned, target->port};
}

Status checkManagedProbeRoute(const std::vector<inventory::ExistingRoute>& routes,
                              const netaddr::Address& address, int64_t tunnel_index,
                              std::string_view tunnel_id) {
  const Error unconfirmed(kManagedProbeRouteUnconfirmed);
  if (!IsPublicIPv4(address) || !inventory::validInterfaceIndex(tunnel_index) ||
      !CanonicalGuid(tunnel_id)) {
    return unconfirmed;
  }
  const bool high = (address.Bytes()[0] & 0x80) != 0;
  const netaddr::Prefix wanted =
      *netaddr::Prefix::Parse(high ? "128.0.0.0/1" : "0.0.0.0/1");
  int counted = 0;
  for (const inventory::ExistingRoute& route : routes) {
    // Runs before the filter below, so one malformed row refuses the whole table, even a row for
    // some other destination.
    if (!inventory::validateExistingRoute(route)) return unconfirmed;
    if (!route.Destination.address().Is4() ||
        !inventory::PrefixContains(route.Destination, address)) {
      continue;
    }
    // A default route is less specific than the /1, so it cannot win over it and may stay on the
    // uplink.
    if (route.Destination.bits() == 0) continue;
    // Any other route that holds the address is refused, even one on the tunnel: a narrower prefix
    // would win over the half route.
    if (route.Destination.Masked() != wanted || route.InterfaceIndex != tunnel_index ||
        route.InterfaceID.empty() ||
        !inventory::interfaceIdentityMatches(tunnel_id, route.InterfaceID) ||
        route.Gateway.has_value()) {
      return unconfirmed;
    }
    ++counted;
  }
  // Zero means the tunnel's half route is missing; two or more leave it open which one carries the
  // address.
  if (counted != 1) return unconfirmed;
  return OkStatus();
}

Status probeManagedHTTP(const Context& ctx, const managedProbeTarget& target,
                        const ProbeDial& dial,
                        const std::optional<std::string>& trusted_roots_pem) {
  if (!dial) return Error(kManagedProbeEgressUnconfirmed);
  if (!target.address || target.url.empty() || target.port.empty()) return Unavailable();
  std::optional<HttpURL> url = ParseHttpURL(target.url);
  if (!url || url->host.empty()) return Unavailable();
  HttpExchange exchange;
  exchange.url = *url;
  // The connection goes to the chosen address while exchange.url keeps the host name, so no lookup
  // can move the probe elsewhere.
  exchange.connect_host = target.address->ToString();
  exchange.connect_port = target.port;
  exchange.dial = dial;
  exchange.trusted_roots_pem = trusted_roots_pem;
  exchange.timeout = kDataPlaneBudget;
  HttpOutcome outcome = RunHttpExchange(ctx, exchange);
  if (outcome.error) {
    if (ctx.Done()) return *ctx.Err();
    return Error::WithCause(std::string(kManagedProbeEgressUnconfirmed),
                            std::string(kManagedProbeEgressUnconfirmed), *outcome.error);
  }
  if (outcome.status < 200 || outcome.status > 299) {
    return Error(kManagedProbeEgressUnconfirmed);
  }
  // A context that ended while a good answer came in still fails the probe.
  return ctx.Check();
}

Status checkManagedDataPlane(const Context& ctx, const managedProbeTarget& target,
                             int64_t tunnel_index, std::string_view tunnel_id,
                             const std::optional<std::string>& trusted_roots_pem) {
  if (!target.address || target.url.empty() || target.port.empty()) return Unavailable();
  Result<std::vector<inventory::ExistingRoute>> routes = inventory::SnapshotRoutes(ctx);
  if (!routes) return Error(kManagedProbeRouteUnconfirmed);
  // Must come before the request: without it, a 2xx that arrived over the uplink would pass as
  // proof of the tunnel.
  if (Status route = checkManagedProbeRoute(*routes, *target.address, tunnel_index, tunnel_id);
      !route) {
    return route;
  }
  // The dial gets what is left of the context's time, or the full 8 s budget when there is no
  // deadline.
  ProbeDial dial = [](const Context& c, const std::string& address, const std::string& port) {
    return platform::net::DialTcp4(c, address, std::atoi(port.c_str()),
                                   c.Remaining().value_or(kDataPlaneBudget));
  };
  return probeManagedHTTP(ctx, target, dial, trusted_roots_pem);
}

}  // namespace vantora::managedtun
