// The machine's store of trusted root certificates: the anchors the product's TLS clients (the
// subscription fetch and the engine's health probes) verify a server's chain against. A Windows
// backend reads the machine's "ROOT" system store.
//
// Backends: the operating system's trust store, the certificate bundle of the system's TLS
// library (cert_store_linux.cpp); on the emulated machine, the certificates added under the
// machine root come on top of it (<machine root>/certs/root.json, cert_store_emulated.cpp), as
// certificates an administrator added to a machine's store would.
#pragma once

#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::certstore {

// Every root certificate the machine trusts, as PEM text (one block per certificate, the
// system's first). A machine without a system bundle trusts only what was added to it; the
// bundle or the table failing to read is an error.
Result<std::string> TrustedRootsPem(const Context& ctx);

}  // namespace vantora::platform::certstore
