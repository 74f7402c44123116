/*
 * Judges whether the machine's IPv4 default routes leave room for a managed tunnel, and folds that
 * verdict with the preflight's blockers and the IPv6 egress result into one report. The two entry
 * points that take a Context read the machine and pass what they got to a lower-case counterpart,
 * which works on its arguments alone. A failed check travels as an Error value until the fold maps
 * it to a blocker code, and the order of the fold is the order of the codes in the report.
 */
#include "client/runtime/networkhost/managed/admission.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::managed {
namespace {

bool IsIPv4Default(const netaddr::Prefix& prefix) {
  return prefix.address().Is4() && prefix.bits() == 0;
}

}  // namespace

void ManagedAdmissionReport::AddBlocker(std::string_view code) {
  if (code.empty()) return;
  if (std::ranges::find(Blockers, code) != Blockers.end()) return;
  Blockers.emplace_back(code);
  AdmissionReady = false;
}

vantora::json::Writer ManagedAdmissionReportJSON(const ManagedAdmissionReport& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("admissionReady", report.AdmissionReady)
      .Field("vpnEnabled", report.VPNEnabled)
      .Field("blockers", nlohmann::json(report.Blockers));
  return w;
}

ManagedAdmissionReport inspectManagedAdmission(const inventory::Report& preflight,
                                               const std::optional<Error>& competing,
                                               const std::optional<Error>& ipv6) {
  ManagedAdmissionReport report;
  for (const std::string& blocker : preflight.Blockers) report.AddBlocker(blocker);
  if (competing) {
    // Is also matches an error wrapped in context, so the cause decides. What no named branch
    // matches, such as a failed table read or an invalid route row, ends in the last branch as an
    // unavailable inventory.
    if (competing->Is(ErrCompetingTunnelDefaultRoute)) {
      report.AddBlocker(kCompetingTunnelDefaultRoute);
    } else if (competing->Is(routes::ErrRouteUplinkUnavailable)) {
      report.AddBlocker(kBlockerIPv4UplinkUnavailable);
    } else if (competing->Is(ErrDefaultInterfaceTypeUnknown)) {
      report.AddBlocker(kDefaultInterfaceTypeUnknown);
    } else if (competing->Is(inventory::ErrInterfaceIdentityUnavailable)) {
      report.AddBlocker(inventory::kInterfaceIdentityUnavailable);
    } else {
      report.AddBlocker(kBlockerRouteInventoryUnavailable);
    }
  }
  if (ipv6) {
    report.AddBlocker(ipv6->Is(inventory::ErrUnmanagedIPv6Egress)
                          ? inventory::kUnmanagedIPv6Egress
                          : kBlockerRouteInventoryUnavailable);
  }
  return report;
}

ManagedAdmissionReport InspectManagedAdmission(const Context& ctx) {
  const inventory::Report preflight = inventory::Preflight();
  std::optional<Error> competing;
  // Kept rather than returned, so the IPv6 check still runs and both failures can be listed.
  if (Status s = CheckCompetingDefaultTunnel(ctx); !s) competing = s.error();
  std::optional<Error> ipv6;
  if (Status s = inventory::CheckUnmanagedIPv6Egress(ctx); !s) ipv6 = s.error();
  return inspectManagedAdmission(preflight, competing, ipv6);
}

Status checkCompetingDefaultTunnel(const std::vector<inventory::ExistingRoute>& routes,
                                   const std::vector<inventory::InterfaceSnapshot>& interfaces) {
  std::map<int64_t, const inventory::InterfaceSnapshot*> by_index;
  for (const inventory::InterfaceSnapshot& row : interfaces) {
    // Rows are checked before any route, so a bad row refuses even when no default route uses it.
    // emplace gives false for a repeated index.
    if (!inventory::validInterfaceIndex(row.Index) ||
        !inventory::validInterfaceID(inventory::normalizeInterfaceID(row.ID)) ||
        !by_index.emplace(row.Index, &row).second) {
      return inventory::ErrInterfaceIdentityUnavailable;
    }
  }
  bool uplink = false;
  for (const inventory::ExistingRoute& route : routes) {
    if (!IsIPv4Default(route.Destination)) continue;
    // Validated after the filter, so a malformed row for another destination does not matter here.
    if (Status valid = inventory::validateExistingRoute(route); !valid) return valid;
    auto row = by_index.find(route.InterfaceIndex);
    const std::string id = inventory::normalizeInterfaceID(route.InterfaceID);
    if (row == by_index.end() || !inventory::validInterfaceID(id) ||
        id != inventory::normalizeInterfaceID(row->second->ID)) {
      return inventory::ErrInterfaceIdentityUnavailable;
    }
    const uint32_t type = row->second->Type;
    if (type == 0) return ErrDefaultInterfaceTypeUnknown;
    if (type == platform::kIfTypePropVirtual || type == platform::kIfTypeTunnel) {
      return ErrCompetingTunnelDefaultRoute;
    }
    // The loop goes on, because a later default route may still leave through a tunnel: type 6
    // followed by type 53 is refused.
    uplink = true;
  }
  if (!uplink) return routes::ErrRouteUplinkUnavailable;
  return OkStatus();
}

Status CheckCompetingDefaultTunnel(const Context& ctx) {
  // The two tables are read one after the other: an interface that vanishes in between leaves its
  // default route without a row, which the check reports as an identity error.
  Result<std::vector<inventory::ExistingRoute>> routes = inventory::SnapshotRoutes(ctx);
  if (!routes) return routes.error();
  Result<std::vector<inventory::InterfaceSnapshot>> interfaces =
      inventory::SnapshotInterfaces(ctx);
  if (!interfaces) return interfaces.error();
  return checkCompetingDefaultTunnel(*routes, *interfaces);
}

}  // namespace vantora::networkhost::managed
