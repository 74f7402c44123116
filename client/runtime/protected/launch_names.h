// Names and rules shared by the protected launch pipe, the stop pipe and the protected child: the
// protected context rule, the private pipe names, the hexadecimal texts of tokens and epochs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::protecteddeploy {

// Every pipe the service, the child and the stop channel create begins with this prefix.
inline constexpr std::string_view kLaunchPipePrefix = R"(\\.\pipe\vantora-launch-v1-)";
// Accepted by the name rule; made only when a fixture name is asked for.
inline constexpr std::string_view kFixturePipePrefix = R"(\\.\pipe\vantora-launch-fixture-)";

// The furthest a protected context's deadline may lie ahead.
inline constexpr Duration kProtectedContextHorizon = std::chrono::seconds(90);

// A context that has not ended and whose deadline lies at most 90 s ahead on its own clock.
bool ProtectedPipeContext(const Context& ctx);

using Bytes32 = std::array<uint8_t, 32>;

// The 32 bytes of `text` when it is exactly their lower-case hexadecimal form and they are not
// all zero (tokens, pipe name suffixes, digests).
std::optional<Bytes32> NonZeroHex32(std::string_view text);

bool AllZero(std::span<const uint8_t> bytes);

// One of the two prefixes followed by the lower-case hexadecimal form of 32 bytes, not all zero.
bool ValidProtectedPipeName(std::string_view name);

// A fresh name with the v1 prefix, or the fixture prefix when asked; ErrProtectedPipe when the
// random source fails.
Result<std::string> ProtectedPipeName(bool fixture);

// 32 bytes from the system's random source, never all zero.
Result<Bytes32> RandomNonZero32();

}  // namespace vantora::protecteddeploy
