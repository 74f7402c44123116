// The "ipconfig" stand-in: `ipconfig /all` (or no argument) shows the emulated machine's adapters
// as a Russian Windows prints them, in code page 866: the host's name, then each present adapter
// but the loopback one with its description, its IPv4 and IPv6 addresses (the IPv4 mask from the
// on-link prefix), its default gateways (the next hops of its default routes) and its DNS
// servers, or the media state of an adapter that is not up. The emulation keeps no hardware
// addresses and no DHCP, so no adapter shows either.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunIpconfig(const std::vector<std::string>& args);

}  // namespace vantora::platform
