// Failure codes of the JSON package. Errors carry one of these codes; their texts add detail.
#pragma once

#include <string_view>

namespace vantora::json {

// The document is not strictly valid JSON: a syntax error, nesting deeper than kMaxDepth, two
// keys of one object equal after case folding, ill-formed UTF-8, a lone surrogate, or data
// after the value. The text says at which byte offset and why.
inline constexpr std::string_view kInvalid = "json_invalid";

// The document is longer than the caller's size cap.
inline constexpr std::string_view kTooLarge = "json_too_large";

// The document is valid JSON but does not fit the record it is bound to: an unknown or missing
// member, a value of the wrong kind, or a number out of the field's range.
inline constexpr std::string_view kMismatch = "json_mismatch";

}  // namespace vantora::json
