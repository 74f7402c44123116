// The TUN DNS transport and DNS hijack labs, over the UDP lab's fixture in its DNS form. The
// transport lab sends one DNS query as a plain datagram to 198.18.255.254 port 53 through the
// lab adapter and requires the fixture's answer back byte for byte; when that fails while the
// machine was left clean it repeats the whole run on port 1053, so a blocked port 53 can be told
// from a broken path. The hijack lab lets the engine's DNS module capture every port-53 query
// entering the adapter and resolve it through the fixture, and requires the answer back with
// only the authoritative-answer flag free to differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/managedtun/lab/udp_lab.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kDNSTransportScope = "isolated_tun_dns_transport";
inline constexpr std::string_view kDNSHijackScope = "isolated_tun_dns_hijack";
inline constexpr uint16_t kDNSLabPort = 53;
inline constexpr uint16_t kDNSAlternatePort = 1053;

// "198.18.255.254:<port>".
std::string dnsLabDestinationPort(uint16_t port);
// The same length above 2, the same ID, byte 2 equal once the authoritative-answer bit is
// cleared from the received one, and every byte from offset 3 on equal.
bool dnsModuleAnswerMatches(std::string_view received, std::string_view expected);
// The UDP lab's configuration with the DNS module on, capturing "any:53" and asking the fixture
// at 198.18.255.254:53 through the proxy.
engine::Config dnsHijackLabConfig(const std::string& adapter, const udpLabFixture& fixture);
// Whether the repeat on port 1053 may run after `first`: it failed, yet left the adapter removed,
// the route session closed and both journals clear, and `ctx` still runs.
bool dnsAlternateSafe(const Context& ctx, const TunRouteLabReport& first);

TunRouteLabReport runTunDNSPortLab(const Context& ctx, const std::filesystem::path& engines,
                                   const std::filesystem::path& journal, uint16_t port);
TunRouteLabReport RunTunDNSTransportLab(const Context& ctx, const std::filesystem::path& engines,
                                        const std::filesystem::path& journal);
TunRouteLabReport RunTunDNSHijackLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal);

}  // namespace vantora::managedtun::lab
