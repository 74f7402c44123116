// The managed experiment's tunnel starter: turns a TUN profile into a running managed tunnel by
// resolving its server to one public IPv4 address, reserving loopback ports for the engine and
// choosing the pipeline by engine (the Nimbar chain, or a single mihomo or sing-box process); and
// the shape check of a profile the managed mode accepts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/profile/profile.h"
#include "client/runtime/tunnelview/managed_tunnel.h"

namespace vantora::managedtun {

inline constexpr std::string_view kManagedEndpointUnavailable = "managed_endpoint_unavailable";
inline constexpr std::string_view kManagedProxyPortUnavailable = "managed_proxy_port_unavailable";
inline constexpr std::string_view kTunProfileRequired = "tun_profile_required";
inline constexpr std::string_view kTunStartMissingSession = "tun_start_missing_session";
inline constexpr auto kEndpointLookupBudget = std::chrono::seconds(8);
inline constexpr std::string_view kProfileCheckScope = "managed_tun_profile_check";

// A started tunnel, and the start's error (both at once for a start whose unwinding failed).
struct ManagedTunnelStart {
  std::shared_ptr<engine::ManagedTunnel> tunnel;
  Status error = OkStatus();
};

using ManagedTunnelStarter =
    std::function<ManagedTunnelStart(const Context&, const profile::Profile&)>;

using EndpointLookup =
    std::function<Result<std::vector<netaddr::Address>>(const Context&, std::string_view host)>;

// The pipelines a start chooses from.
using SingleStarter = std::function<ManagedStart(
    const Context&, const profile::Profile&, const netaddr::Address& endpoint, int64_t port,
    const std::filesystem::path& engines, const std::filesystem::path& work_root,
    const std::filesystem::path& journal_path)>;
using ChainStarter = std::function<ManagedStart(
    const Context&, const profile::Profile&, const netaddr::Address& endpoint,
    int64_t socks_port, int64_t health_port, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& journal_path)>;

// The first public IPv4 address of `host` (a literal is its own only candidate; a name is looked
// up for IPv4 addresses). managed_endpoint_unavailable without one, without a lookup, for an
// empty host or for a failed lookup; the context's error when it ended before or during it.
Result<netaddr::Address> resolveManagedEndpoint(const Context& ctx, std::string_view host,
                                                const EndpointLookup& lookup);

// `count` (1 to 3) loopback ports the system chose a moment ago, in the order they were opened;
// managed_proxy_port_unavailable otherwise. The ports are free again when this returns: whoever
// sends credentials to one must first check who listens there.
Result<std::vector<int>> reserveManagedPorts(int count);

// The pipeline for the profile's engine: the chain for "nimbar" with exactly two different
// ports (SOCKS, then health), the single starter for "mihomo" and "sing-box" with one.
ManagedTunnelStart startServiceManagedProfile(const Context& ctx, const profile::Profile& profile,
                                              const netaddr::Address& endpoint,
                                              const std::vector<int>& ports,
                                              const std::filesystem::path& engines,
                                              const std::filesystem::path& work_root,
                                              const std::filesystem::path& journal_path,
                                              const SingleStarter& single,
                                              const ChainStarter& chain);

// The host's starter over its engines folder, engine work folder and route journal path.
ManagedTunnelStarter configureServiceManagedTunnel(const std::filesystem::path& engines,
                                                   const std::filesystem::path& work_root,
                                                   const std::filesystem::path& journal_path,
                                                   const ManagedStartOptions& options = {});

// Whether the profile document has the shape the managed mode accepts, down to compiling with
// trial values.
bool managedProfileShapeReady(std::string_view document);

// {"schema":1,"scope":"managed_tun_profile_check","valid":…}
std::string ManagedProfileCheckReport(bool valid);

}  // namespace vantora::managedtun
