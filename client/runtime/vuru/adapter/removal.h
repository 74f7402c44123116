// Removal of the engine's adapters as devices, at uninstall: only adapters that pass the identity
// test, their routes deleted first, the device uninstalled through plug and play, then a wait
// until the adapter has left the interface table. Windows may keep a device until the next
// restart; that is not a failure but its own outcome, kVuruAdapterRemovalPending, which the
// uninstall reports as a required restart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/vuru/adapter/backend.h"
#include "client/runtime/vuru/adapter/retirement.h"

namespace vantora::vuru {

// The removal was submitted (or the adapter was already going away), but the adapter was still
// listed when its wait ended. Callers test with Is(), never by the text alone.
Error errVuruAdapterRemovalPending();

// How long one adapter is waited for, and how often the interface table is read meanwhile.
inline constexpr Duration kVuruAdapterRemovalWait = std::chrono::seconds(90);
inline constexpr Duration kVuruAdapterRemovalPoll = std::chrono::milliseconds(100);

// The interface GUID as the device search writes it: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string vuruDeviceGuidText(std::string_view interface_guid);

// Uninstalls the first device of the network class (present ones first, then all) whose
// instance id holds the GUID text or whose driver key names the GUID: DiUninstallDevice, and the
// class installer's removal when that fails other than with 303. No such device: success, the
// wait that follows decides.
Status vuruRemoveAdapter(const Context& ctx, std::string_view interface_guid);

// Waits (at most kVuruAdapterRemovalWait of the caller's context) until no row of the interface
// table concerns the adapter of `row` (same LUID, GUID or alias). A row that does must still be
// that engine adapter with its LUID ("vuru_adapter_ownership_ambiguous" otherwise).
// errVuruAdapterRemovalPending when the wait ends first.
Status vuruWaitAdapterAbsent(const Context& ctx, vuruAdapterBackend& backend,
                             const platform::InterfaceRow& row);

// Every engine adapter (of alias `name`, or all when empty): with `remove`, its routes deleted,
// its device removed and its departure awaited; without, any engine adapter fails with
// "vuru_adapter_remains". errVuruAdapterRemovalPending once every adapter was handled when one
// of them was still listed after its wait.
Status vuruCleanupAdaptersWith(const Context& ctx, std::string_view name, bool remove,
                               vuruAdapterBackend& backend);

// The uninstall's removal of every engine adapter: only from adapters proven down and clean,
// then confirmed (vuruConfirmUninstallAdapterRemoval). The result says whether a removal waits
// for the restart.
Result<bool> vuruUninstallAdaptersWith(const Context& ctx, vuruUninstallAdapterBackend& backend);

// A pending removal is an outcome, any other removal failure is returned; an adapter whose
// removal is pending must still be down and clean (the read-only retirement over every engine
// adapter). Whether a removal is pending.
Result<bool> vuruConfirmUninstallAdapterRemoval(const Context& ctx, vuruRetirementBackend& backend,
                                                const Status& removal);

}  // namespace vantora::vuru
