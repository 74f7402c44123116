// The emulated machine's own trusted root certificates (<machine root>/certs/root.json): what a
// developer run or a test adds so that servers with certificates of its own CA are trusted by
// every process of the machine, as an administrator adds a root certificate on Windows.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::certstore {

// Trusts the certificates in `pem` (one or more PEM blocks, nothing else of substance) under
// `name`, replacing what that name held. PEM text that holds no certificate, or a block that
// does not decode, is refused with 87 and changes nothing.
Status AddEmulatedRoot(std::string_view name, std::string_view pem);
// Forgets the certificates of `name`; a name that holds none is not an error.
Status RemoveEmulatedRoot(std::string_view name);
// The table as JSON text ("{}" when there is none).
Result<std::string> DumpEmulatedRoots();

}  // namespace vantora::platform::certstore
