// The network inventory verbs of the verb module: each prints one JSON document on standard
// output.
#pragma once

#include <ostream>

namespace vantora::core {

// `--network-preflight`: the preflight report of this process and machine, one line. Always 0:
// what stands in the way is reported as blockers, never as a failed run.
int RunNetworkPreflightVerb(std::ostream& out);

}  // namespace vantora::core
