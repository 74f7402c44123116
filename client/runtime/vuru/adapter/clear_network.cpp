// The changes of the native adapter backend: clearing an engine adapter's addresses, DNS servers
// and routes.
#include <fmt/format.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/adapter/native_adapters.h"

namespace vantora::vuru {
namespace {

using networkhost::inventory::normalizeInterfaceID;
using platform::InterfaceRow;

// The flag widens the match for route deletion, where an invalid parameter error also counts as
// the route being gone. Address deletion passes false, so the same code is a real failure there.
bool GoneAlready(const Error& err, bool invalid_parameter_too) {
  return err.HasWinCode(win::kErrorFileNotFound) || err.HasWinCode(win::kErrorNotFound) ||
         (invalid_parameter_too && err.HasWinCode(win::kErrorInvalidParameter));
}

}  // namespace

// Compares the GUIDs in normalized form, so a different spelling of the same identifier still
// matches. Ownership is tested with the alias recorded in `row` against the fresh row, and an
// adapter that is no longer down counts as changed.
bool vuruAdapterUnchanged(const InterfaceRow& row, const InterfaceRow& fresh) {
  return normalizeInterfaceID(fresh.guid) == normalizeInterfaceID(row.guid) &&
         vuruOwnedAdapter(row.alias, fresh) && vuruAdapterDown(fresh);
}

// Looks the adapter up again by LUID, because `row` is a snapshot that may be out of date. The
// first failing step decides the error, and the process check runs last.
Status vuruRecheckAdapter(const Context& ctx, vuruNativeAdapters& native, const InterfaceRow& row) {
  Result<InterfaceRow> fresh = native.Current(ctx, row.luid);
  if (!fresh) return fresh.error();
  if (!vuruAdapterUnchanged(row, *fresh)) return Error("vuru_adapter_changed");
  return native.ProcessesAbsent(ctx);
}

// Does no recheck of its own: ClearNetwork runs one just before calling it, while DeleteRoutes
// calls it directly.
Status vuruDeleteRoutes(const Context& ctx, platform::NetLuid luid) {
  auto routes = vuruForwardRows(ctx);
  if (!routes) {
    vuruLogDebug(fmt::format("vuruDeleteRoutes: GetIpForwardTable2 err={}", routes.error().Text()));
    return routes.error();
  }
  for (const platform::ForwardRow& route : *routes) {
    if (route.interface_luid != luid) continue;
    Status deleted = platform::DeleteRoute(ctx, route);
    if (deleted || GoneAlready(deleted.error(), /*invalid_parameter_too=*/true)) continue;
    vuruLogDebug(
        fmt::format("vuruDeleteRoutes: DeleteIpForwardEntry2 result={}", deleted.error().Text()));
    // The first real failure ends the loop. Routes already deleted stay deleted, and a new call
    // lists the table afresh.
    return deleted;
  }
  return OkStatus();
}

Status vuruNativeAdapters::ClearNetwork(const Context& ctx, const InterfaceRow& row) {
  auto addresses = vuruUnicastRows(ctx);
  if (!addresses) return addresses.error();
  for (const platform::UnicastAddressRow& address : *addresses) {
    if (address.luid != row.luid) continue;
    // Repeated before each matching address, since the adapter could come up or be replaced
    // between two deletions.
    if (Status s = vuruRecheckAdapter(ctx, *this, row); !s) return s;
    Status deleted = platform::DeleteUnicast(ctx, address);
    if (!deleted && !GoneAlready(deleted.error(), /*invalid_parameter_too=*/false)) return deleted;
  }
  Result<int64_t> configured = vuruConfiguredDNS(row.guid);
  if (!configured) return configured.error();
  if (*configured > 0) {
    // IPv4 and IPv6 server lists are set separately, so each family needs its own call and its own
    // recheck.
    for (bool ipv6 : {false, true}) {
      if (Status s = vuruRecheckAdapter(ctx, *this, row); !s) return s;
      // The flags select the name server fields while no server is filled in, which is how the
      // lists are emptied.
      platform::DnsInterfaceSettings settings;
      settings.version = 1;
      settings.flags = platform::kDnsSettingNameServer | platform::kDnsSettingProfileNameServer |
                       (ipv6 ? platform::kDnsSettingIpv6 : 0);
      if (Status s = platform::SetInterfaceDnsSettings(ctx, row.guid, settings); !s) return s;
    }
  }
  if (Status s = vuruRecheckAdapter(ctx, *this, row); !s) return s;
  return vuruDeleteRoutes(ctx, row.luid);
}

Status vuruNativeAdapters::DeleteRoutes(const Context& ctx, platform::NetLuid luid) {
  return vuruDeleteRoutes(ctx, luid);
}

}  // namespace vantora::vuru
