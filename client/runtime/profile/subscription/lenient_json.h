// Reading outside JSON the way the gateway's documents are read: a member name that occurs
// twice takes its last value, member order is kept, and nesting is capped so that no later
// recursive walk over the tree can exhaust the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::profile::subscription {

inline constexpr size_t kMaxDocumentDepth = 512;

// The value, or nothing when `doc` is not one JSON value (white space around it allowed), holds
// ill-formed UTF-8, or nests deeper than kMaxDocumentDepth.
std::optional<nlohmann::ordered_json> ParseLenient(std::string_view doc);

// The exact bytes of each element of the array `doc`, which must be a well-formed JSON array.
std::vector<std::string_view> ArrayElementSpans(std::string_view doc);

// Compact JSON; text that is not UTF-8 is replaced rather than refused.
std::string DumpCompact(const nlohmann::ordered_json& value);

}  // namespace vantora::profile::subscription
