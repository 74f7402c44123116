// Translation of errno values into the Windows error codes every port reports.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::process_internal {

uint32_t WinCodeFromErrno(int err);

// Error::Win with the translated code and "<what>: <strerror>" as text.
Error ErrnoError(int err, std::string_view what);

}  // namespace vantora::platform::process_internal
