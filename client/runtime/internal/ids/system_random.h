// The system's cryptographic random source, the one half of RandomBytes that differs by platform
// (getrandom on Linux, the system's preferred generator on Windows).
#pragma once

#include <cstdint>
#include <span>

#include "client/runtime/internal/errors/error.h"

namespace vantora::ids::ids_internal {

// Fills `out` whole; a failure is "random_source_failed" with the system's reason.
Status SystemRandom(std::span<uint8_t> out);

}  // namespace vantora::ids::ids_internal
