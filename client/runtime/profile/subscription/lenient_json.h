// Reading outside JSON the way the gateway's documents are read: a member name that occurs
// twice takes its last value (at the place of the first), member order is kept, a byte order
// mark before the value is skipped, numbers beyond double's range and ill-formed UTF-8 are
// refused, and nesting is capped so that no later recursive walk over the tree can exhaust
// the stack.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/json/strict.h"

namespace vantora::profile::subscription {

inline constexpr uint32_t kGatewayJson =
    json::kAllowDuplicateKeys | json::kSkipByteOrderMark | json::kRefuseNumberOverflow;

// The value, or nothing when `doc` is not one JSON value read with kGatewayJson and
// json::kLenientMaxDepth.
std::optional<nlohmann::ordered_json> ParseLenient(std::string_view doc);

// The exact bytes of each element of the array `doc`; empty when `doc` is not an array that
// reads with kGatewayJson from its very first byte.
std::vector<std::string_view> ArrayElementSpans(std::string_view doc);

// Compact JSON; text that is not UTF-8 is replaced rather than refused.
std::string DumpCompact(const nlohmann::ordered_json& value);

}  // namespace vantora::profile::subscription
