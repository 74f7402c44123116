// Reading JSON as it arrives on a control connection: where the first value of a byte stream
// ends, the members of an object with their raw texts, and the exact-key parameter object of
// the operation methods. Syntax only; decoding values is up to the callers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/host/value_scanner.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host::wire {

struct ScanResult {
  ScanState state = ScanState::kIncomplete;
  size_t begin = 0;  // first byte of the value (after leading white space)
  size_t end = 0;    // one past its last byte
};

// Scans the first JSON value of `data` (ValueScanner over the whole of it). A number that runs
// to the end of the data counts as incomplete: a later byte could still extend it.
ScanResult ScanFirstValue(std::string_view data);

// True when `doc` is exactly one JSON value with nothing but white space around it.
bool ValidDocument(std::string_view doc);

// The decoded text of a JSON string token (quotes included); an error for anything else,
// including text that is not valid UTF-8.
Result<std::string> DecodeString(std::string_view token);

struct RawMember {
  std::string key;       // decoded
  std::string_view raw;  // the value's exact text, inside the scanned object
};

// The members of `object`, which must be one JSON object (white space around allowed), in
// document order; repeated keys are all listed. Anything else is an error.
Result<std::vector<RawMember>> ObjectMembers(std::string_view object);

// The value without the white space between tokens (string contents untouched). `json` must be
// one valid value.
std::string Compact(std::string_view json);

// The exact-key parameter object: 1 to 65536 bytes, one object whose member keys are exactly
// `names` (compared byte for byte), each once, nothing but white space after it. The result
// maps each key to its raw value. Any other input is "invalid_operation_params".
inline constexpr std::string_view kInvalidOperationParams = "invalid_operation_params";
Result<std::map<std::string, std::string>> connectEnvelope(std::string_view data,
                                                           const std::vector<std::string>& names);

}  // namespace vantora::host::wire
