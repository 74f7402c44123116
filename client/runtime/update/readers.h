// The strict readers of the update manifest and of the installation's own records: a JSON reader
// that refuses duplicate keys and trailing data and keeps numbers as written, the one canonical
// form of base64, exact integers, UTC timestamps with one written form per instant, and
// semantic versions with their precedence. Each refuses anything two parties could read
// differently, so signed bytes have exactly one meaning. Their error texts never reach a user:
// callers replace them with codes of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::update {

inline constexpr std::string_view kJsonUtf8Invalid = "json_utf8_invalid";
inline constexpr std::string_view kJsonTrailingData = "json_trailing_data";
inline constexpr std::string_view kJsonDuplicateKey = "json_duplicate_key";
inline constexpr std::string_view kBase64Whitespace = "base64_whitespace";
inline constexpr std::string_view kBase64Noncanonical = "base64_noncanonical";
inline constexpr std::string_view kIntegerInvalid = "integer_invalid";
inline constexpr std::string_view kIntegerOutOfRange = "integer_out_of_range";
inline constexpr std::string_view kUtcFormatInvalid = "utc_format_invalid";
inline constexpr std::string_view kUtcValueInvalid = "utc_value_invalid";

// One JSON value (objects keep no two equal keys, numbers their literal text). Invalid UTF-8
// gives kJsonUtf8Invalid, a second value kJsonTrailingData, a key repeated in one object
// kJsonDuplicateKey (keys that differ only in letter case count as repeated: a reader that
// ignores case would see one member where this one sees two); any other syntax error carries
// the tokenizer's own text. Nesting deeper than 64 is refused.
Result<json::TextValue> parseStrictJSON(std::string_view bytes);

// Standard alphabet with "=" fill, in its one canonical form: white space gives
// kBase64Whitespace; anything that does not decode, or does not encode back to exactly the same
// text (missing or extra fill, non-zero spare bits), kBase64Noncanonical. "" decodes to nothing.
Result<crypto::Bytes> decodeCanonicalBase64(std::string_view text);

// A JSON number written as a plain non-negative integer (no sign, fraction, exponent or leading
// zero) that fits in 64 signed bits, else kIntegerInvalid; outside [min, max],
// kIntegerOutOfRange.
Result<int64_t> exactInteger(const json::TextValue& value, int64_t min, int64_t max);

// A JSON string "YYYY-MM-DDTHH:MM:SSZ" (kUtcFormatInvalid otherwise) naming a real instant in
// exactly that form (kUtcValueInvalid otherwise: 30 February, hour 24, second 60, or a year
// outside what a WallTime holds, 1678 to 2262).
Result<WallTime> strictUTC(const json::TextValue& value);

// A SemVer 2.0.0 version without its build metadata; numbers of any size are kept as their
// digits (no leading zeros), so no version overflows.
struct semanticVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre;
};

// True when `text` follows the SemVer 2.0.0 grammar exactly.
bool strictSemVer(std::string_view text);
// The version, or false when `text` is not a strict semantic version.
bool parseSemVer(std::string_view text, semanticVersion* out);
// Version precedence (SemVer 2.0.0, section 11): -1, 0 or +1. Build metadata never counts; a
// text that is not a strict version compares as 0 with anything.
int compareSemVer(std::string_view left, std::string_view right);

}  // namespace vantora::update
