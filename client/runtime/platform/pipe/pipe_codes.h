// Constants of the local pipe port. Its failures carry the Windows codes of win_codes.h, so the
// control server, the per-request client and the launch pipes branch on the same numbers:
//   kErrorFileNotFound       no server has this name
//   kErrorAccessDenied       the name is owned elsewhere, or the caller has no right
//   kErrorInvalidHandle      the instance or connection is closed
//   kErrorInvalidParameter   an unusable argument
//   kErrorBrokenPipe         the other end has gone
//   kErrorInvalidName        not a pipe name
//   kErrorPipeBusy           every instance is taken
//   kErrorNoData             the client left before it was served
//   kErrorPipeNotConnected   no client on this instance
//   kErrorPipeConnected      a client is already connected (= ok)
//   kErrorOperationAborted   cancelled by the context or a close
#pragma once

#include <cstdint>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {

// Instance limit meaning "unlimited", and the largest limit a pipe may have.
inline constexpr uint32_t kPipeUnlimitedInstances = 255;

// The open of a pipe whose server failed the caller's identity requirement.
inline constexpr std::string_view kPipeServerUntrusted = "pipe_server_untrusted";

}  // namespace vantora::platform
