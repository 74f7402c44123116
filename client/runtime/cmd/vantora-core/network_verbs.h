// The network inventory verbs of the verb module: each prints one JSON document on standard
// output.
#pragma once

#include <ostream>
#include <string_view>

#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

// `--network-preflight`: the preflight report of this process and machine, one line. Always 0:
// what stands in the way is reported as blockers, never as a failed run.
int RunNetworkPreflightVerb(std::ostream& out);

// `--nimbar-tun-preflight`: the managed admission of this machine under an 8 s deadline, as
// {"schema","scope","ready","vpnEnabled","blockers"} in one line. Always 0.
int RunNimbarTunPreflightVerb(std::ostream& out);

// `--check-managed-profile`: whether the profile on standard input has the shape the managed
// mode accepts, as {"schema","scope","valid"} in one line; 1 when it is not valid.
int RunCheckManagedProfileVerb(platform::StreamHandle in_fd, std::ostream& out);

}  // namespace vantora::core
