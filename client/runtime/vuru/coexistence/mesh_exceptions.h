// The exceptions strict mode keeps for a mesh VPN running beside the tunnel when LAN bypass is
// on: the carrier-grade NAT prefixes it routes through its own adapter, and its service's own
// traffic over the physical Ethernet and Wi-Fi adapters, both read from the live system, with a
// key over everything found so that the engine can tell when the exceptions changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::vuru {

// How the mesh VPN shows itself on a machine: its service's name, the word its adapter's alias or
// description carries, and its service program under Program Files.
inline constexpr std::string_view kVuruMeshServiceName = "Tailscale";
inline constexpr std::string_view kVuruMeshAdapterWord = "tailscale";
inline constexpr std::string_view kVuruMeshServiceProgram = "Tailscale\\tailscaled.exe";
// The first part of the key material, which names the key's form.
inline constexpr std::string_view kVuruMeshKeyForm = "lan-tailscale-v1|";

// The address block the mesh VPN takes its addresses from (100.64.0.0/10).
const netaddr::Prefix& vuruMeshPrefix();

// The exceptions strict mode keeps for a mesh VPN beside the tunnel: the prefixes it routes, the
// other VPN services' transports and a key that changes whenever either changes.
struct VuruCoexistence {
  std::vector<networkhost::protection::VuruRoutedPrefix> routed;
  std::vector<networkhost::protection::VuruServiceTransport> services;
  std::string key;
};

// Reads the routes and interfaces (either snapshot's failure, or the context's, is the error),
// then: the LUIDs of up, verified Ethernet and Wi-Fi adapters in ascending order; the mesh VPN's
// routes inside its address block, each on its verified adapter, host bits cleared, once per
// prefix and LUID, sorted by prefix text and LUID; the mesh service's transport over those
// LUIDs when its program is where it belongs and there is a physical adapter; and the key, the
// lower-case hex SHA-256 of the material (vuruMeshCoexistenceKey). Anything else that cannot be
// read only leaves its part out.
Result<VuruCoexistence> vuruMeshNetworkExceptions(const Context& ctx);

// The material: kVuruMeshKeyForm, then "p:<luid>|" for each physical LUID, "r:<prefix>@<luid>|"
// for each routed prefix and "s:<hex SHA-256 of the service's application identifier>|" for each
// transport, the identifier being the UTF-16 text of its application id up to the first NUL.
std::string vuruMeshKeyMaterial(const std::vector<uint64_t>& physical_luids,
                                const VuruCoexistence& found);

// A route of the mesh VPN: an IPv4 destination of at least 10 bits inside its address block, on
// an interface (by identifier, letter case ignored) that is up, of the proprietary virtual or
// tunnel type, and whose alias or description carries kVuruMeshAdapterWord.
bool vuruMeshRouteEligible(const netaddr::Prefix& destination, std::string_view route_interface_id,
                           const networkhost::inventory::InterfaceSnapshot& iface);

// The interface read again by its index: the fresh row when it has a LUID, the same index, type
// and identifier (braces and letter case aside) and is up.
std::optional<platform::InterfaceRow> vuruVerifiedInterface(
    const Context& ctx, const networkhost::inventory::InterfaceSnapshot& iface);

// The mesh service's program: the service's configured command line, accepted by
// vuruMeshServiceBinaryPath under %ProgramFiles%, naming an existing regular file (links
// followed).
std::optional<std::filesystem::path> vuruMeshServiceBinary();

// The first argument of `command_line` (Windows splitting rules) in absolute form, when, made
// absolute and lexically cleaned, it is kVuruMeshServiceProgram under `program_files` (letter
// case ignored).
std::optional<std::filesystem::path> vuruMeshServiceBinaryPath(
    std::string_view command_line, const std::filesystem::path& program_files);

}  // namespace vantora::vuru
