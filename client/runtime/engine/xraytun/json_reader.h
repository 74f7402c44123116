// Lenient JSON reader for subscription configurations: one value, a repeated member name
// keeps its last value, bytes that are not UTF-8 (and lone surrogate escapes) become U+FFFD,
// every number is a double.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// Nesting deeper than this is refused, so walking a decoded tree can never exhaust the stack.
inline constexpr int kMaxJsonDepth = 512;

// The error's text is the reader's message (no code prefix); callers wrap it.
Result<nlohmann::json> ReadLenientJson(std::string_view text);

}  // namespace vantora::engine
