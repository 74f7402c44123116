// `vantora-core --check-protected-tun-configuration`: checks a protected TUN configuration
// document given on standard input and prints whether it is acceptable.
// `vantora-core --protected-service-host-launch`: the protected child's entry.
#pragma once

#include <span>
#include <string>

#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

// Reads at most one byte more than a configuration may hold from `in`, parses it and writes
// one report line to `out`. Exit code 0 when the document is valid and the line was written,
// else 1. The report never says why a document was refused.
int RunCheckProtectedTunConfigurationVerb(platform::StreamHandle in, platform::StreamHandle out);

// Runs the child's entry with the arguments from the verb on. Prints nothing; exit code 1 on any
// refusal (as built, every call: the deployment is switched off).
int RunProtectedChildEntryVerb(std::span<const std::string> args);

}  // namespace vantora::core
