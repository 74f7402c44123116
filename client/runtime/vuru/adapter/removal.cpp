/*
 * Removes the engine's adapters as devices and waits for each to leave the interface table. The
 * cleanup takes one snapshot, lets the candidate rule reject an ambiguous one, then goes through
 * the owned rows: read again by LUID, delete routes, remove the device, poll until it is gone. The
 * uninstall puts a read-only retirement check before the cleanup and another after it. Machine
 * access in the cleanup goes through the backend, whose native Remove leads back to the device
 * search here. An adapter still listed after its wait travels as its own error code, which the
 * uninstall turns into a bool.
 */
#include "client/runtime/vuru/adapter/removal.h"

#include <fmt/format.h>

#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/adapter/native_adapters.h"

namespace vantora::vuru {
namespace {

using networkhost::inventory::normalizeInterfaceID;
using platform::InterfaceRow;

constexpr std::string_view kRemovalAmbiguous = "vuru_adapter_ownership_ambiguous";

// What a read of one interface by LUID answers for an adapter that is already going away.
bool GoingAway(const Error& err) {
  // Not found means the adapter left after the snapshot; delete pending means its removal is
  // already under way. In both cases there is nothing more to delete, but the wait must still
  // confirm that it left.
  return err.HasWinCode(win::kErrorFileNotFound) || err.HasWinCode(win::kErrorNotFound) ||
         err.HasWinCode(win::kErrorDeletePending);
}

// A driver key value that is a braced GUID equal to `guid` (canonical form).
bool NamesGuid(std::string_view value, std::string_view guid) {
  // The size test comes first because front() and back() need a non-empty view. Braces are checked
  // on the raw value, since the normalized form no longer has them.
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return false;
  const std::string inner = normalizeInterfaceID(value);
  return networkhost::inventory::validInterfaceID(inner) && inner == guid;
}

// Whether `device` is the adapter's: its instance id holds the GUID text, or its driver key names
// the GUID. A failure to read the key makes it not the adapter's.
bool DeviceOf(const Context& ctx, const platform::NetDevice& device, std::string_view guid_text,
              std::string_view guid) {
  // The text to find is in upper case, so the instance id is raised to match. The driver key is
  // opened only when this test fails.
  if (strings::AsciiUpper(device.instance_id).find(guid_text) != std::string::npos) return true;
  Result<platform::NetDriverKey> key = platform::NetDriverKey::Open(ctx, device);
  if (!key) return false;
  Result<std::string> value = key->NetCfgInstanceId(ctx);
  return value && NamesGuid(*value, guid);
}

std::string RemovalErrText(const Status& status) {
  return status ? std::string("<nil>") : status.error().Text();
}

}  // namespace

Error errVuruAdapterRemovalPending() { return Error(kVuruAdapterRemovalPending); }

std::string vuruDeviceGuidText(std::string_view interface_guid) {
  return "{" + strings::AsciiUpper(normalizeInterfaceID(interface_guid)) + "}";
}

Status vuruRemoveAdapter(const Context& ctx, std::string_view interface_guid) {
  const std::string guid = normalizeInterfaceID(interface_guid);
  const std::string guid_text = vuruDeviceGuidText(guid);
  // Present devices first, then every device the class knows.
  for (bool present_only : {true, false}) {
    Result<std::vector<platform::NetDevice>> devices = platform::NetDevices(ctx, present_only);
    if (!devices) return devices.error();
    for (const platform::NetDevice& device : *devices) {
      if (!DeviceOf(ctx, device, guid_text, guid)) continue;
      Result<platform::DeviceUninstall> uninstalled = platform::UninstallNetDevice(ctx, device);
      // Delete pending counts as submitted, because the device is already marked for removal. The
      // restart flag can be read only from a successful result, hence the guard in the next line.
      if (uninstalled || uninstalled.error().HasWinCode(win::kErrorDeletePending)) {
        const bool reboot = uninstalled && uninstalled->restart_required;
        vuruLogDebug(fmt::format("vuruRemoveAdapter: removal submitted, reboot={}", reboot ? 1 : 0));
        return OkStatus();
      }
      // The class installer's result is final. The search ends at the first matching device,
      // whichever way it was removed.
      return platform::RemoveNetDeviceWithClassInstaller(ctx, device);
    }
  }
  return OkStatus();
}

Status vuruWaitAdapterAbsent(const Context& ctx, vuruAdapterBackend& backend,
                             const InterfaceRow& row) {
  // The wait ends at its own limit or with the caller's context, whichever comes first, and the
  // return value is the same pending error for both. The caller must look at its own context to
  // tell them apart.
  ScopedContext wait = WithTimeout(ctx, kVuruAdapterRemovalWait);
  const std::string guid = normalizeInterfaceID(row.guid);
  while (!wait.ctx.Done()) {
    Result<std::vector<InterfaceRow>> rows = backend.Snapshot(wait.ctx);
    if (!rows) return rows.error();
    bool listed = false;
    for (const InterfaceRow& other : *rows) {
      // One shared identifier is enough to concern the adapter, while passing as the same adapter
      // takes the full identity test. A row with the same LUID but the alias "Other VPN" is
      // therefore ambiguous, not absent.
      const bool concerns = other.luid == row.luid || normalizeInterfaceID(other.guid) == guid ||
                            other.alias == row.alias;
      if (!concerns) continue;
      // The LUID is compared as well because an engine adapter created anew under the same alias
      // would pass the identity test without being the one removed.
      if (!vuruOwnedAdapter(row.alias, other) || other.luid != row.luid) return Error(kRemovalAmbiguous);
      listed = true;
    }
    if (!listed) return OkStatus();
    if (!SleepFor(wait.ctx, kVuruAdapterRemovalPoll)) break;
  }
  return errVuruAdapterRemovalPending();
}

Status vuruCleanupAdaptersWith(const Context& ctx, std::string_view name, bool remove,
                               vuruAdapterBackend& backend) {
  if (Status s = ctx.Check(); !s) return s;
  Result<std::vector<InterfaceRow>> rows = backend.Snapshot(ctx);
  if (!rows) {
    vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: Snapshot err={}", rows.error().Text()));
    return rows.error();
  }
  // Only the verdict of the candidate rule counts here: a row that carries the name (by alias or
  // by its GUID) without being that engine adapter, or two adapters sharing a GUID or a LUID,
  // stop the removal before anything is touched. The walk below goes over the same snapshot.
  if (auto candidates = vuruRetirementCandidates(*rows, name); !candidates) {
    vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: preflight ambiguous alias={}",
                             strings::Quote(name)));
    return candidates.error();
  }
  // A pending adapter is remembered, not returned at once, so that the adapters after it are still
  // removed.
  bool pending = false;
  for (const InterfaceRow& row : *rows) {
    if (Status s = ctx.Check(); !s) return s;
    if (!vuruOwnedAdapter(name, row)) continue;
    if (!remove) {
      vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: adapter remains alias={} remove=false",
                               strings::Quote(row.alias)));
      return Error("vuru_adapter_remains");
    }
    // The snapshot may be old by now: each earlier adapter can have been waited for up to 90
    // seconds. The row is read again and its identity tested again before anything is deleted.
    Result<InterfaceRow> current = backend.Current(ctx, row.luid);
    const bool going_away = !current && GoingAway(current.error());
    if (!going_away) {
      if (!current || !vuruOwnedAdapter(row.alias, *current)) {
        vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: adapter changed alias={} err={}",
                                 strings::Quote(row.alias),
                                 current ? std::string("<nil>") : current.error().Text()));
        return Error("vuru_adapter_changed");
      }
      // Routes go while the adapter still exists to be addressed by its LUID. If that fails, the
      // device is left alone.
      if (Status routes = backend.DeleteRoutes(ctx, row.luid); !routes) {
        vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: DeleteRoutes err={}", RemovalErrText(routes)));
        return routes;
      }
      Status removed = backend.Remove(ctx, row.guid);
      if (!removed && !removed.error().HasWinCode(win::kErrorDeletePending)) {
        vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: Remove err={}", RemovalErrText(removed)));
        return removed;
      }
    }
    // The wait also runs for an adapter that was already going away, since only its absence from
    // the table proves that it left.
    Status waited = vuruWaitAdapterAbsent(ctx, backend, row);
    if (waited) {
      if (!going_away) {
        vuruLogDebug(fmt::format("vuruCleanupAdaptersWith: confirmed adapter absent alias={}",
                                 strings::Quote(row.alias)));
      }
      continue;
    }
    // Pending with a live caller context means this adapter used up its own wait, so the loop goes
    // on. If the caller's context has ended, the error is returned and later adapters are not
    // touched.
    if (waited.error().Is(kVuruAdapterRemovalPending) && !ctx.Done()) {
      pending = true;
      continue;
    }
    return waited;
  }
  if (pending) return errVuruAdapterRemovalPending();
  return OkStatus();
}

Result<bool> vuruUninstallAdaptersWith(const Context& ctx, vuruUninstallAdapterBackend& backend) {
  // Removal starts only from adapters that are down and carry nothing.
  if (Status retired = vuruRetireAdaptersWith(ctx, "", /*clear=*/false, backend); !retired) {
    return retired.error();
  }
  // The status is passed on unexamined, because a pending removal is a failure here but a valid
  // outcome to the confirmation.
  const Status removal = vuruCleanupAdaptersWith(ctx, "", /*remove=*/true, backend);
  return vuruConfirmUninstallAdapterRemoval(ctx, backend, removal);
}

Result<bool> vuruConfirmUninstallAdapterRemoval(const Context& ctx, vuruRetirementBackend& backend,
                                                const Status& removal) {
  const bool pending = !removal && removal.error().Is(kVuruAdapterRemovalPending);
  if (!removal && !pending) return removal.error();
  // The check runs after a complete removal as well as a pending one, so an engine adapter that is
  // up or carries network state fails the uninstall in both cases.
  if (Status retired = vuruRetireAdaptersWith(ctx, "", /*clear=*/false, backend); !retired) {
    return retired.error();
  }
  return pending;
}

Status vuruNativeAdapters::Remove(const Context& ctx, std::string_view interface_guid) {
  return vuruRemoveAdapter(ctx, interface_guid);
}

}  // namespace vantora::vuru
