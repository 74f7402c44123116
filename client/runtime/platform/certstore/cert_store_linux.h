// The operating system's trust store behind the certificate store port, for
// cert_store_emulated.cpp, which adds the emulated machine's certificates to it.
#pragma once

#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::certstore {

// The PEM bundle the system's TLS library verifies with by default (its configured file, never
// one named by the environment); empty when the system has none.
Result<std::string> SystemRootsPem(const Context& ctx);

}  // namespace vantora::platform::certstore
