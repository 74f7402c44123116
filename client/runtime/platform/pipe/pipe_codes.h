// Windows error codes the local pipe port reports on every platform, so the control server, the
// per-request client and the launch pipes branch on the same numbers everywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantora::platform {

inline constexpr uint32_t kWinPipeNotFound = 2;       // no server has this name
inline constexpr uint32_t kWinPipeAccessDenied = 5;   // name owned elsewhere, or no right
inline constexpr uint32_t kWinPipeInvalidHandle = 6;  // the instance or connection is closed
inline constexpr uint32_t kWinPipeInvalidParameter = 87;
inline constexpr uint32_t kWinBrokenPipe = 109;        // the other end has gone
inline constexpr uint32_t kWinInvalidPipeName = 123;   // ERROR_INVALID_NAME
inline constexpr uint32_t kWinPipeBusy = 231;          // every instance is taken
inline constexpr uint32_t kWinPipeNoData = 232;        // the client left before it was served
inline constexpr uint32_t kWinPipeNotConnected = 233;  // no client on this instance
inline constexpr uint32_t kWinPipeConnected = 535;     // a client is already connected (= ok)
inline constexpr uint32_t kWinOperationAborted = 995;  // cancelled by the context or a close

// Instance limit meaning "unlimited", and the largest limit a pipe may have.
inline constexpr uint32_t kPipeUnlimitedInstances = 255;

// The open of a pipe whose server failed the caller's identity requirement.
inline constexpr std::string_view kPipeServerUntrusted = "pipe_server_untrusted";

}  // namespace vantora::platform
