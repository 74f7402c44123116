// Lenient JSON reader for subscription configurations: one value, a repeated member name
// keeps its last value, bytes that are not UTF-8 (and lone surrogate escapes) become U+FFFD,
// every number is a double. Its messages are the generator's own (they reach the caller in
// "invalid_profile_json: ..."), so it keeps its own parser; the depth cap and the conversion
// of numbers are the shared reader's.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::engine {

// Nesting deeper than this is refused, so walking a decoded tree can never exhaust the stack:
// the cap of every lenient reader of outside documents.
inline constexpr int kMaxJsonDepth = vantora::json::kLenientMaxDepth;

// The error's text is the reader's message (no code prefix); callers wrap it.
Result<nlohmann::json> ReadLenientJson(std::string_view text);

}  // namespace vantora::engine
