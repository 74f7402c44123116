/*
 * Reads what the machine still holds for an engine adapter and whether the engine still runs.
 * Network joins three sources for one interface row: the adapter list, the DNS values in the
 * registry and the address and route tables. ProcessesAbsent walks the process list and compares
 * image paths with the expected engine image. Anything that cannot be read or is too large to
 * trust becomes an error, so that a gap in knowledge is not taken for a clean adapter or a stopped
 * engine.
 */
#include "client/runtime/vuru/adapter/native_adapters.h"

#include <utility>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/vuru/adapter/identity.h"

namespace vantora::vuru {
namespace {

using networkhost::inventory::normalizeInterfaceID;
using platform::InterfaceRow;

constexpr std::string_view kEngineImageName = "xray.exe";
constexpr uint32_t kOperLowerLayerDown = 7;

// Makes two spellings of a path comparable by text alone, without reading the disk or resolving
// links. On Windows "C:\App\engines\..\engines\XRAY.exe" becomes "c:/app/engines/xray.exe". Only
// ASCII letters are folded.
std::string CleanedPathKey(const std::filesystem::path& path) {
  return strings::AsciiLower(path.lexically_normal().generic_string());
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the interface key's name under Parameters\Interfaces.
std::string RegistryGuid(std::string_view guid) {
  return "{" + strings::AsciiUpper(normalizeInterfaceID(guid)) + "}";
}

Result<int64_t> CountNameServers(std::string_view service, std::string_view guid) {
  const std::string subkey = "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service) +
                             "\\Parameters\\Interfaces\\" + RegistryGuid(guid);
  Result<platform::RegKey> key = platform::OpenKey(platform::Hive::kLocalMachine, subkey,
                                                   {.access = platform::kKeyQueryValue});
  if (!key) {
    // An interface without a key has no DNS settings for this service; any other failure to open
    // it leaves the answer unknown and is passed on.
    if (key.error().HasWinCode(win::kErrorFileNotFound)) return 0;
    return key.error();
  }
  int64_t count = 0;
  // Errors in the loop are kept here instead of returned at once, so that the key is closed on
  // every path.
  Status outcome = OkStatus();
  for (std::string_view name : {"NameServer", "ProfileNameServer", "DhcpNameServer"}) {
    Result<platform::RegValue> value = platform::QueryValue(*key, name);
    if (!value) {
      if (value.error().HasWinCode(win::kErrorFileNotFound)) continue;
      outcome = value.error();
      break;
    }
    Result<std::string> text = value->AsString();
    if (!text) {
      outcome = text.error();
      break;
    }
    if (!strings::TrimAsciiWhitespace(*text).empty()) ++count;
  }
  IgnoreError(platform::CloseKey(*key));  // a read-only handle; its close changes nothing
  if (!outcome) return outcome.error();
  return count;
}

}  // namespace

// Any status outside these three, an unknown one included, counts as not down, which keeps the
// cleanup away from an adapter in doubt.
bool vuruOperStatusDown(uint32_t oper_status) {
  return oper_status == platform::kIfOperDown || oper_status == platform::kIfOperNotPresent ||
         oper_status == kOperLowerLayerDown;
}

bool vuruAdapterDown(const InterfaceRow& row) { return vuruOperStatusDown(row.oper_status); }

std::filesystem::path vuruExpectedEngineImage() {
  Result<std::filesystem::path> dir = platform::InstallDir();
  // The empty path is a signal: ProcessesAbsent refuses to vouch for anything when it finds one.
  if (!dir) return {};
  return *dir / platform::ExecutableName("engines\\xray.exe");
}

Result<std::vector<platform::UnicastAddressRow>> vuruUnicastRows(const Context& ctx) {
  auto rows = platform::UnicastAddresses(ctx, platform::IpFamily::kUnspecified);
  if (!rows) return rows.error();
  // Exactly 100000 rows still pass; 100001 fail.
  if (rows->size() > kVuruMaxTableRows) return Error("vuru_addresses_unknown");
  return rows;
}

Result<std::vector<platform::ForwardRow>> vuruForwardRows(const Context& ctx) {
  auto rows = platform::ForwardTable(ctx, platform::IpFamily::kUnspecified);
  if (!rows) return rows.error();
  if (rows->size() > kVuruMaxTableRows) return Error("vuru_routes_unknown");
  return rows;
}

Result<int64_t> vuruConfiguredDNS(std::string_view guid) {
  int64_t total = 0;
  for (std::string_view service : {"Tcpip", "Tcpip6"}) {
    Result<int64_t> count = CountNameServers(service, guid);
    // A failure for either service discards the sum, since a partial count could read as zero.
    if (!count) return count.error();
    total += *count;
  }
  return total;
}

Result<vuruAdapterNetwork> vuruReadEffectiveAdapterNetwork(
    const std::vector<platform::AdapterAddresses>& adapters, const InterfaceRow& row) {
  const std::string row_guid = normalizeInterfaceID(row.guid);
  vuruAdapterNetwork out;
  bool seen = false;
  for (const platform::AdapterAddresses& adapter : adapters) {
    const std::string parsed = normalizeInterfaceID(adapter.adapter_name);
    // The adapter list names an adapter by its GUID in braces; a name without them is not used as
    // a GUID match.
    const bool guid_parsed = networkhost::inventory::validInterfaceID(parsed) &&
                             adapter.adapter_name.starts_with('{') &&
                             adapter.adapter_name.ends_with('}');
    const bool same_luid = adapter.luid == row.luid;
    const bool same_name = adapter.friendly_name == row.alias;
    const bool same_guid = guid_parsed && parsed == row_guid;
    if (!same_luid && !same_name && !same_guid) continue;
    // One matching property makes the entry relevant, and then all three must match. An entry with
    // the row's alias but another LUID fails, and so does a second entry that matches in full,
    // because `seen` is already set.
    if (seen || !same_luid || !same_name || !same_guid) {
      return Error("vuru_adapter_ownership_ambiguous");
    }
    seen = true;
    if (!vuruOperStatusDown(adapter.oper_status)) return Error("vuru_adapter_not_down");
    // These are flags, not counts: three addresses still give 1.
    if (!adapter.unicast.empty()) out.addresses = 1;
    if (!adapter.dns_servers.empty()) out.dns = 1;
  }
  return out;
}

Result<vuruAdapterNetwork> vuruEffectiveNetwork(const Context& ctx, const InterfaceRow& row) {
  auto adapters = platform::AdaptersAddresses(ctx, /*all=*/true);
  if (!adapters) {
    // Windows reports an empty adapter list with this code, so it means nothing is left, not that
    // the query failed.
    if (adapters.error().HasWinCode(win::kErrorNoData)) return vuruAdapterNetwork{};
    return adapters.error();
  }
  return vuruReadEffectiveAdapterNetwork(*adapters, row);
}

Result<std::filesystem::path> vuruProcessImagePath(platform::ProcessId pid) {
  Result<platform::ProcessHandle> process = platform::OpenProcess(pid);
  if (!process) return process.error();
  return process->ImagePath();
}

Result<bool> vuruImageInUse(const std::filesystem::path& path) {
  return platform::ImageInUse(path);
}

vuruNativeAdapters::vuruNativeAdapters() : engine_image_(vuruExpectedEngineImage()) {}

vuruNativeAdapters::vuruNativeAdapters(std::filesystem::path engine_image)
    : engine_image_(std::move(engine_image)) {}

Result<std::vector<InterfaceRow>> vuruNativeAdapters::Snapshot(const Context& ctx) {
  auto rows = platform::Interfaces(ctx);
  if (!rows) return rows.error();
  if (rows->size() > kVuruMaxTableRows) return Error("vuru_interfaces_unknown");
  return rows;
}

Result<InterfaceRow> vuruNativeAdapters::Current(const Context& ctx, platform::NetLuid luid) {
  return platform::InterfaceByLuid(ctx, luid);
}

Status vuruNativeAdapters::ProcessesAbsent(const Context& ctx) {
  // A cancelled context must end in an error here, as an OK would be read as proof that no engine
  // runs.
  if (Status s = ctx.Check(); !s) return s;
  // Without its own path the program cannot tell its engine from another: that proves nothing.
  if (engine_image_.empty()) return Error("vuru_xray_still_running");
  auto processes = platform::Snapshot();
  if (!processes) return processes.error();
  const std::string expected = CleanedPathKey(engine_image_);
  for (const platform::ProcessEntry& process : *processes) {
    if (!platform::SameExecutableName(process.image_name, kEngineImageName)) continue;
    Result<std::filesystem::path> image = vuruProcessImagePath(process.pid);
    // Another program's xray, say in a different folder, is passed over once its path is known. A
    // process that ended after the snapshot fails to open and falls through to the image check
    // below.
    if (image) {
      if (CleanedPathKey(*image) == expected) return Error("vuru_xray_still_running");
      continue;
    }
    // Whose xray this is cannot be read; it is another's only while the engine image is idle.
    Result<bool> in_use = vuruImageInUse(engine_image_);
    // Failing to find out counts as in use, so an unreadable process is ignored only on a definite
    // "no".
    if (!in_use || *in_use) return Error("vuru_xray_still_running");
  }
  return OkStatus();
}

Result<vuruAdapterNetwork> vuruNativeAdapters::Network(const Context& ctx,
                                                       const InterfaceRow& row) {
  // Runs first because it also refuses an adapter that is ambiguous or not down, before the other
  // sources are read.
  Result<vuruAdapterNetwork> effective = vuruEffectiveNetwork(ctx, row);
  if (!effective) return effective.error();
  Result<int64_t> configured = vuruConfiguredDNS(row.guid);
  if (!configured) return configured.error();
  auto addresses = vuruUnicastRows(ctx);
  if (!addresses) return addresses.error();
  vuruAdapterNetwork out;
  out.addresses = effective->addresses;
  for (const platform::UnicastAddressRow& address : *addresses) {
    // The same address can be counted twice: two unicast rows plus the adapter list's flag give 3.
    // The sums show whether something is left; only zero has an exact meaning.
    if (address.luid == row.luid) ++out.addresses;
  }
  // The flag for effective servers adds to the registry count, so either source alone keeps the
  // result above zero.
  out.dns = effective->dns + *configured;
  auto routes = vuruForwardRows(ctx);
  if (!routes) return routes.error();
  for (const platform::ForwardRow& route : *routes) {
    // Starts from zero, as the adapter list says nothing about routes.
    if (route.interface_luid == row.luid) ++out.routes;
  }
  return out;
}

}  // namespace vantora::vuru
