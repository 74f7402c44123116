// Configurations for managed TUN sessions, in which the host owns routes and DNS: mihomo and
// sing-box with a TUN device that neither routes nor captures DNS, and for Nimbar the core as a
// loopback SOCKS proxy behind a sing-box bridge that carries the TUN device.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {

inline constexpr std::string_view kNimbarBridgeTag = "nimbar";

// "VNL" and ten lower-case hexadecimal digits: the adapter names the host reserves.
bool managedTunName(std::string_view device);
// An IPv4 /30 written with its first host address ("198.18.97.1/30").
bool ValidManagedTunAddress(const netaddr::Prefix& address);

// Every profile compiler re-encodes and re-parses its profile first and refuses (ErrInvalid) a
// port outside 1..65535, a bad device name or address, and an endpoint that is not a global
// unicast IPv4 address outside the adapter's network. The endpoint replaces the server host.
Result<engine::Config> CompileManagedSingBoxTun(const Profile& profile, int64_t health_port,
                                                std::string_view device,
                                                const netaddr::Prefix& address,
                                                const netaddr::Address& endpoint);
Result<engine::Config> CompileManagedMihomoTun(const Profile& profile, int64_t health_port,
                                               std::string_view device,
                                               const netaddr::Prefix& address,
                                               const netaddr::Address& endpoint);
// The Nimbar core as a SOCKS proxy on `socks_port`; the endpoint must also be outside the
// private IPv4 ranges.
Result<engine::Config> CompileManagedNimbarUpstream(const Profile& profile, int64_t socks_port,
                                                    const netaddr::Address& endpoint);
// The sing-box bridge from the TUN device into the Nimbar SOCKS proxy.
Result<engine::Config> CompileNimbarTunBridge(int64_t socks_port, std::string_view device,
                                              const netaddr::Prefix& address);
// The bridge with the loopback health inbound (health password 16 to 256 bytes, its own port).
Result<engine::Config> CompileNimbarManagedBridge(int64_t socks_port, int64_t health_port,
                                                  std::string_view health_password,
                                                  std::string_view device,
                                                  const netaddr::Prefix& address);

}  // namespace vantora::profile
