// The native adapter backend of the engine cleanup: the machine's interface table, the network
// state left on one adapter (unicast addresses, effective and configured DNS servers, routes),
// the proof that no engine process of this installation runs, and the changes the retirement
// makes (clearing an adapter's addresses, DNS servers and routes, each preceded by a fresh check
// that the adapter is still the engine's, still down, and that no engine process runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/vuru/adapter/backend.h"

namespace vantora::vuru {

// Tables larger than this are not trusted to be complete.
inline constexpr size_t kVuruMaxTableRows = 100000;

// `engines/xray.exe` (engines/xray here) in the folder of the running program; empty when the
// program's own path is unknown.
std::filesystem::path vuruExpectedEngineImage();

// Every unicast address row of both families; "vuru_addresses_unknown" beyond kVuruMaxTableRows.
Result<std::vector<platform::UnicastAddressRow>> vuruUnicastRows(const Context& ctx);
// The route table of both families; past kVuruMaxTableRows rows "vuru_routes_unknown".
Result<std::vector<platform::ForwardRow>> vuruForwardRows(const Context& ctx);

// How many of NameServer, ProfileNameServer and DhcpNameServer under the Tcpip and Tcpip6
// interface keys of `guid` hold something other than blanks (0 to 6). A missing key or value
// counts nothing; a value of another type fails.
Result<int64_t> vuruConfiguredDNS(std::string_view guid);

// The adapter list's view of one adapter: `addresses` 1 when it has a unicast address, `dns` 1
// when it has a DNS server; `routes` stays 0. An entry that concerns the row (same LUID, alias
// or GUID) must be the only one and agree on all three ("vuru_adapter_ownership_ambiguous"),
// and must be down ("vuru_adapter_not_down").
Result<vuruAdapterNetwork> vuruReadEffectiveAdapterNetwork(
    const std::vector<platform::AdapterAddresses>& adapters, const platform::InterfaceRow& row);
// The same over the machine's adapter list (absent adapters included); no adapter at all counts
// nothing.
Result<vuruAdapterNetwork> vuruEffectiveNetwork(const Context& ctx,
                                                const platform::InterfaceRow& row);

// The full image path of a running process.
Result<std::filesystem::path> vuruProcessImagePath(platform::ProcessId pid);
// Whether a running process executes the file at `path`.
Result<bool> vuruImageInUse(const std::filesystem::path& path);

class vuruNativeAdapters final : public vuruUninstallAdapterBackend {
 public:
  // The engine image is vuruExpectedEngineImage().
  vuruNativeAdapters();
  // An engine image given by the caller (the engine object's own executable path).
  explicit vuruNativeAdapters(std::filesystem::path engine_image);

  const std::filesystem::path& EngineImage() const { return engine_image_; }

  // The interface table; "vuru_interfaces_unknown" beyond kVuruMaxTableRows.
  Result<std::vector<platform::InterfaceRow>> Snapshot(const Context& ctx) override;
  // One interface by LUID, the port's error untouched (2 when it is gone).
  Result<platform::InterfaceRow> Current(const Context& ctx, platform::NetLuid luid) override;
  // "vuru_xray_still_running" when an xray process runs from the engine image, or when one whose
  // path cannot be read runs while the engine image is in use (or that cannot be told).
  Status ProcessesAbsent(const Context& ctx) override;
  // What is left on the adapter: routes on its LUID; unicast rows on its LUID plus the adapter
  // list's address; configured DNS values plus the adapter list's DNS server.
  Result<vuruAdapterNetwork> Network(const Context& ctx,
                                     const platform::InterfaceRow& row) override;
  // Removes the adapter's unicast addresses, configured DNS servers and routes, re-checking the
  // adapter (vuruRecheckAdapter) before every address deletion, each DNS pass and the routes.
  Status ClearNetwork(const Context& ctx, const platform::InterfaceRow& row) override;
  // vuruDeleteRoutes.
  Status DeleteRoutes(const Context& ctx, platform::NetLuid luid) override;
  // vuruRemoveAdapter (removal.h).
  Status Remove(const Context& ctx, std::string_view interface_guid) override;

 private:
  std::filesystem::path engine_image_;
};

// Whether `fresh`, read again by the LUID of `row`, still carries the row's GUID, is the engine
// adapter of the row's alias and is down.
bool vuruAdapterUnchanged(const platform::InterfaceRow& row, const platform::InterfaceRow& fresh);

// Proves, just before a change, that the interface with the row's LUID still carries the row's
// GUID, is the engine adapter of the row's alias and is down ("vuru_adapter_changed" otherwise),
// and that no engine process runs.
Status vuruRecheckAdapter(const Context& ctx, vuruNativeAdapters& native,
                          const platform::InterfaceRow& row);

// Deletes every route on the interface; routes already gone (2, 87, 1168) count as deleted.
// "vuru_routes_unknown" when the forward table is not available.
Status vuruDeleteRoutes(const Context& ctx, platform::NetLuid luid);

}  // namespace vantora::vuru
