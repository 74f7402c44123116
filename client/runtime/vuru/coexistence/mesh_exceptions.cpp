/*
 * Works out which mesh routes and which service traffic are to be excepted, from one snapshot of
 * routes and interfaces. A snapshot row is not used on its own: the interface is read again by
 * index, and the LUID comes from that fresh row. The physical LUIDs are gathered first because
 * both the service transport and the key need them. Routes are then filtered, deduplicated and
 * sorted, and the key is computed last over the finished result, so an unchanged machine gives an
 * unchanged key.
 */
#include "client/runtime/vuru/coexistence/mesh_exceptions.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/command_line.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::vuru {
namespace {

using networkhost::inventory::InterfaceSnapshot;
using networkhost::inventory::normalizeInterfaceID;
using networkhost::protection::VuruRoutedPrefix;
using networkhost::protection::VuruServiceTransport;

constexpr uint32_t kIfTypeWifi = 71;

std::string Sha256Hex(std::string_view text) { return crypto::HexEncode(crypto::Sha256(text)); }

// The application identifier as text: the UTF-16 of the id up to its first NUL.
std::string AppIdText(const std::vector<uint8_t>& blob) {
  // Steps by whole UTF-16 units and stops when both bytes are zero: 41 00 42 00 00 00 ends at 4
  // and gives "AB". Without a NUL the whole blob is taken, apart from an odd last byte.
  size_t end = 0;
  while (end + 1 < blob.size() && (blob[end] != 0 || blob[end + 1] != 0)) end += 2;
  return strings::Utf16ToUtf8(strings::FromUtf16Le(blob.data(), end));
}

// Strips every brace at either end, paired or not, so identifiers written with and without braces
// compare equal.
std::string TrimBraces(std::string_view text) {
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  return std::string(text);
}

// The mesh service's transport over the physical adapters, when its program is found and its
// application identifier can be derived.
std::optional<VuruServiceTransport> ServiceTransport(const std::vector<uint64_t>& physical) {
  // A transport without physical adapters would have nothing to apply to. Like the other refusals
  // here this is no error; the service is just left out.
  if (physical.empty()) return std::nullopt;
  std::optional<std::filesystem::path> program = vuruMeshServiceBinary();
  if (!program) return std::nullopt;
  Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(program->string());
  // An identifier whose text is empty names no program, so it is treated like one that could not
  // be derived.
  if (!app_id || AppIdText(*app_id).empty()) return std::nullopt;
  return VuruServiceTransport{.app_id = std::move(*app_id), .physical_luids = physical};
}

}  // namespace

const netaddr::Prefix& vuruMeshPrefix() {
  // Parsed once, on the first call; the reference stays valid for the rest of the program.
  static const netaddr::Prefix prefix = netaddr::Prefix::Parse("100.64.0.0/10").value();
  return prefix;
}

bool vuruMeshRouteEligible(const netaddr::Prefix& destination, std::string_view route_interface_id,
                           const InterfaceSnapshot& iface) {
  const netaddr::Address& address = destination.address();
  if (!address.Is4() || destination.bits() < 10 || !vuruMeshPrefix().Contains(address)) {
    return false;
  }
  // The empty case is refused by itself because two empty identifiers would compare equal.
  if (route_interface_id.empty() ||
      !strings::EqualsIgnoreAsciiCase(route_interface_id, iface.ID)) {
    return false;
  }
  if (iface.OperStatus != platform::kIfOperUp ||
      (iface.Type != platform::kIfTypePropVirtual && iface.Type != platform::kIfTypeTunnel)) {
    return false;
  }
  // Only the adapter's text is lowered, so kVuruMeshAdapterWord must itself stay in lower case or
  // nothing would match.
  return strings::LowerUnicode(iface.Alias).find(kVuruMeshAdapterWord) != std::string::npos ||
         strings::LowerUnicode(iface.Description).find(kVuruMeshAdapterWord) != std::string::npos;
}

std::optional<platform::InterfaceRow> vuruVerifiedInterface(const Context& ctx,
                                                            const InterfaceSnapshot& iface) {
  // The range check has to come before the cast: an index of 4294967303 would wrap to 7 and read
  // some other interface.
  if (iface.Index <= 0 || iface.Index > UINT32_MAX || iface.ID.empty()) return std::nullopt;
  Result<platform::InterfaceRow> fresh =
      platform::InterfaceByIndex(ctx, static_cast<uint32_t>(iface.Index));
  // An index can pass to another adapter after the snapshot, so the type and identifier must match
  // as well, and the adapter must be up now, not just when the snapshot was taken.
  if (!fresh || fresh->luid == 0 || fresh->index != iface.Index || fresh->if_type != iface.Type ||
      fresh->oper_status != platform::kIfOperUp ||
      !strings::EqualsIgnoreAsciiCase(TrimBraces(fresh->guid), TrimBraces(iface.ID))) {
    return std::nullopt;
  }
  return *fresh;
}

std::optional<std::filesystem::path> vuruMeshServiceBinaryPath(
    std::string_view command_line, const std::filesystem::path& program_files) {
  // Arguments after the program are ignored. A path with a blank must be quoted: C:\Program
  // Files\x.exe without quotes yields C:\Program as its first argument and is refused below.
  const std::vector<std::string> args = strings::SplitWindowsCommandLine(command_line);
  if (args.empty() || args.front().empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path expected = std::filesystem::absolute(
      program_files / platform::ExecutableName(kVuruMeshServiceProgram), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path given = std::filesystem::absolute(args.front(), ec);
  if (ec) return std::nullopt;
  if (!platform::SamePath(given, expected)) return std::nullopt;
  return given;
}

std::optional<std::filesystem::path> vuruMeshServiceBinary() {
  Result<platform::ServiceRecord> service = platform::QueryService(kVuruMeshServiceName);
  if (!service) return std::nullopt;
  std::optional<std::string> program_files = platform::GetEnvironmentVariable("ProgramFiles");
  if (!program_files) return std::nullopt;
  std::optional<std::filesystem::path> program =
      vuruMeshServiceBinaryPath(service->config.binary_path, *program_files);
  if (!program) return std::nullopt;
  std::error_code ec;
  // If the status cannot be read, the result is not a regular file either, so the error code needs
  // no check of its own.
  if (!std::filesystem::is_regular_file(std::filesystem::status(*program, ec))) {
    return std::nullopt;
  }
  return program;
}

std::string vuruMeshKeyMaterial(const std::vector<uint64_t>& physical_luids,
                                const VuruCoexistence& found) {
  std::string material(kVuruMeshKeyForm);
  for (uint64_t luid : physical_luids) material += "p:" + std::to_string(luid) + "|";
  for (const VuruRoutedPrefix& routed : found.routed) {
    material +=
        "r:" + routed.prefix.ToString() + "@" + std::to_string(routed.interface_luid) + "|";
  }
  for (const VuruServiceTransport& service : found.services) {
    // The transport's LUIDs are left out because the "p:" parts already cover them. Hashing gives
    // the identifier a fixed form that cannot contain the separator.
    material += "s:" + Sha256Hex(AppIdText(service.app_id)) + "|";
  }
  return material;
}

Result<VuruCoexistence> vuruMeshNetworkExceptions(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  Result<std::vector<networkhost::inventory::ExistingRoute>> routes =
      networkhost::inventory::SnapshotRoutes(ctx);
  if (!routes) return routes.error();
  Result<std::vector<InterfaceSnapshot>> interfaces =
      networkhost::inventory::SnapshotInterfaces(ctx);
  if (!interfaces) return interfaces.error();

  std::map<int64_t, const InterfaceSnapshot*> by_index;
  // The map points into the snapshot, which must stay in place and unmodified while routes are
  // matched. Should an index occur twice, the later interface wins.
  for (const InterfaceSnapshot& iface : *interfaces) by_index[iface.Index] = &iface;

  // The set drops duplicates and yields the LUIDs in ascending order, which the key relies on.
  std::set<uint64_t> physical_set;
  for (const InterfaceSnapshot& iface : *interfaces) {
    if (iface.OperStatus != platform::kIfOperUp ||
        (iface.Type != platform::kIfTypeEthernet && iface.Type != kIfTypeWifi)) {
      continue;
    }
    if (std::optional<platform::InterfaceRow> live = vuruVerifiedInterface(ctx, iface)) {
      physical_set.insert(live->luid);
    }
  }
  const std::vector<uint64_t> physical(physical_set.begin(), physical_set.end());

  VuruCoexistence found;
  std::set<std::string> taken;
  for (const networkhost::inventory::ExistingRoute& route : *routes) {
    // Checked for each route, since every eligible one costs another interface read and the table
    // may be long.
    if (Status s = ctx.Check(); !s) return s.error();
    auto iface = by_index.find(route.InterfaceIndex);
    if (iface == by_index.end() ||
        !vuruMeshRouteEligible(route.Destination, route.InterfaceID, *iface->second)) {
      continue;
    }
    std::optional<platform::InterfaceRow> live = vuruVerifiedInterface(ctx, *iface->second);
    if (!live) continue;
    VuruRoutedPrefix entry{.prefix = route.Destination.Masked(), .interface_luid = live->luid};
    // Routes that differ only in next hop or metric collapse into one entry here.
    if (!taken.insert(entry.prefix.ToString() + "@" + std::to_string(entry.interface_luid))
             .second) {
      continue;
    }
    found.routed.push_back(std::move(entry));
  }
  std::ranges::sort(found.routed, [](const VuruRoutedPrefix& a, const VuruRoutedPrefix& b) {
    const std::string at = a.prefix.ToString();
    const std::string bt = b.prefix.ToString();
    if (at != bt) return at < bt;
    return a.interface_luid < b.interface_luid;
  });

  if (std::optional<VuruServiceTransport> service = ServiceTransport(physical)) {
    found.services.push_back(std::move(*service));
  }
  // Must stay after the routes are sorted and the service is added, as the key covers both.
  found.key = Sha256Hex(vuruMeshKeyMaterial(physical, found));
  return found;
}

}  // namespace vantora::vuru
