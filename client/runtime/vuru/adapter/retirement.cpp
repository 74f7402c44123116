/*
 * Decides whether stopped engine adapters may be treated as retired, by reading them twice through
 * a backend and comparing the two readings. The first pass may clear an adapter's network; the
 * second changes nothing and must find the same adapters, still down and clean. The process check
 * brackets both passes, so an engine that starts midway still fails the run. The engine cleanup
 * wraps this between removing the firewall objects and checking that they are gone, and stops at
 * the first failure.
 */
#include "client/runtime/vuru/adapter/retirement.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/firewall.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/adapter/native_adapters.h"

namespace vantora::vuru {
namespace {

using networkhost::inventory::normalizeInterfaceID;
using platform::InterfaceRow;

Result<std::vector<InterfaceRow>> Candidates(const Context& ctx, std::string_view name,
                                             vuruRetirementBackend& backend) {
  auto rows = backend.Snapshot(ctx);
  if (!rows) return rows.error();
  return vuruRetirementCandidates(*rows, name);
}

// Alias, index and status are left out of the comparison, so a renamed adapter still matches here;
// the status is checked separately by the caller.
bool SameAdapter(const InterfaceRow& a, const InterfaceRow& b) {
  return a.luid == b.luid && normalizeInterfaceID(a.guid) == normalizeInterfaceID(b.guid);
}

Status RequireClean(const Result<vuruAdapterNetwork>& network) {
  if (!network) return network.error();
  if (!network->Clean()) return Error("vuru_adapter_network_remains");
  return OkStatus();
}

}  // namespace

Status vuruRetireAdaptersWith(const Context& ctx, std::string_view name, bool clear,
                              vuruRetirementBackend& backend) {
  if (Status s = ctx.Check(); !s) return s;
  if (Status s = backend.ProcessesAbsent(ctx); !s) return s;
  auto first = Candidates(ctx, name, backend);
  if (!first) return first.error();
  for (const InterfaceRow& candidate : *first) {
    if (Status s = ctx.Check(); !s) return s;
    // This comes before any network read or clearing, so an adapter that is up is refused
    // untouched even when clearing was asked for.
    if (!vuruAdapterDown(candidate)) return Error("vuru_adapter_not_down");
    Result<vuruAdapterNetwork> network = backend.Network(ctx, candidate);
    if (!network) return network.error();
    if (!network->Clean() && clear) {
      // The adapter must still be the one just read before anything on it is changed.
      Result<InterfaceRow> current = backend.Current(ctx, candidate.luid);
      if (!current) return current.error();
      if (!vuruAdapterUnchanged(candidate, *current)) return Error("vuru_adapter_changed");
      if (Status s = backend.ClearNetwork(ctx, candidate); !s) return s;
      // Read again after clearing, so that RequireClean judges what is really left and not the
      // reading that led to the clearing.
      network = backend.Network(ctx, candidate);
    }
    if (Status s = RequireClean(network); !s) return s;
  }
  auto second = Candidates(ctx, name, backend);
  if (!second) return second.error();
  // Equal sizes catch an adapter that vanished, which the loop below cannot see: after {A, B}, a
  // second {A} passes the loop but fails here, while {A, C} passes here and fails there.
  if (second->size() != first->size()) return Error("vuru_adapter_changed");
  for (const InterfaceRow& candidate : *second) {
    const bool known = std::ranges::any_of(
        *first, [&](const InterfaceRow& before) { return SameAdapter(before, candidate); });
    if (!known || !vuruAdapterDown(candidate)) return Error("vuru_adapter_changed");
    if (Status s = RequireClean(backend.Network(ctx, candidate)); !s) return s;
  }
  // The engine could have started while the adapters were being read, which would make both
  // readings stale.
  if (Status s = backend.ProcessesAbsent(ctx); !s) return s;
  return ctx.Check();
}

Status vuruRetireAfterProcessExit(const Context& ctx,
                                  const std::function<Status(const Context&)>& close_overlay,
                                  const std::function<Status(const Context&)>& retire) {
  // Kept and not returned at once, because the retirement has to run even when the overlay could
  // not be closed.
  const Status closed = close_overlay(ctx);
  Status retired = retire(ctx);
  if (retired) return retired;
  if (closed) return retired;
  return Error::Join(closed.error(), retired.error());
}

Status vuruCleanEngineResources(const Context& ctx, const VuruEngineResources& engine) {
  if (!engine.owns_marker) return OkStatus();
  vuruLogDebug(fmt::format("cleanResources: starting for owner={{Name:{}}} binary={}",
                           engine.owner_name, engine.binary.string()));
  // The firewall calls below take the image from this object, so the fallback for an empty path
  // applies to them as well.
  vuruNativeAdapters native(engine.binary.empty() ? vuruExpectedEngineImage() : engine.binary);
  if (Status s = native.ProcessesAbsent(ctx); !s) return s;
  if (Status s = vuruNativeFirewall(ctx, native.EngineImage(), /*remove=*/true); !s) {
    vuruLogDebug(fmt::format("cleanResources vuruNativeFirewall(true) err: {}", s.error().Text()));
    return s;
  }
  if (Status s = vuruRetireAdaptersWith(ctx, engine.owner_name, /*clear=*/true, native); !s) {
    vuruLogDebug(fmt::format("cleanResources retirement err: {}", s.error().Text()));
    return s;
  }
  if (Status s = vuruNativeFirewall(ctx, native.EngineImage(), /*remove=*/false); !s) {
    vuruLogDebug(fmt::format("cleanResources vuruNativeFirewall(false) err: {}", s.error().Text()));
    return s;
  }
  // Without a check of its own, the engine gets a second full retirement run with clearing off,
  // which can only confirm or fail.
  Status absent = engine.verify_absent
                      ? engine.verify_absent(ctx)
                      : vuruRetireAdaptersWith(ctx, engine.owner_name, /*clear=*/false, native);
  if (!absent) {
    vuruLogDebug(fmt::format("cleanResources retirement readback err: {}", absent.error().Text()));
    return absent;
  }
  vuruLogDebug("cleanResources: completed successfully");
  return OkStatus();
}

}  // namespace vantora::vuru
