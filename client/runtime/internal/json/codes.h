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

// The kinds of syntax failure a reader with kNameSyntaxFailures reports in place of kInvalid.
inline constexpr std::string_view kUnexpectedEnd = "json_unexpected_end";
inline constexpr std::string_view kLiteralInvalid = "json_literal_invalid";
inline constexpr std::string_view kNumberInvalid = "json_number_invalid";
inline constexpr std::string_view kStringInvalid = "json_string_invalid";
inline constexpr std::string_view kStringControlCharacter = "json_string_control_character";
inline constexpr std::string_view kEscapeInvalid = "json_escape_invalid";
inline constexpr std::string_view kStringUnterminated = "json_string_unterminated";
inline constexpr std::string_view kArraySeparatorInvalid = "json_array_separator_invalid";
inline constexpr std::string_view kObjectKeyInvalid = "json_object_key_invalid";
inline constexpr std::string_view kDuplicateKey = "json_duplicate_key";
inline constexpr std::string_view kColonMissing = "json_colon_missing";
inline constexpr std::string_view kObjectSeparatorInvalid = "json_object_separator_invalid";
inline constexpr std::string_view kTrailingData = "json_trailing_data";
inline constexpr std::string_view kNestingTooDeep = "json_nesting_too_deep";

}  // namespace vantora::json
