// `vantora-core --check-protected-tun-configuration`: checks a protected TUN configuration
// document given on standard input and prints whether it is acceptable.
#pragma once

#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

// Reads at most one byte more than a configuration may hold from `in`, parses it and writes
// one report line to `out`. Exit code 0 when the document is valid and the line was written,
// else 1. The report never says why a document was refused.
int RunCheckProtectedTunConfigurationVerb(platform::StreamHandle in, platform::StreamHandle out);

}  // namespace vantora::core
