// Internal to vantora_json: the strict scanner's entry point with an optional sink that sees
// every token, so the parser builds its tree in the same single pass as the strict test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json::internal {

// Receives the tokens of a document in order. Strings and keys arrive decoded (escapes
// resolved); numbers as their literal text. When the scan fails, whatever the sink built is to
// be discarded.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void BeginObject() = 0;
  virtual void BeginArray() = 0;
  virtual void End() = 0;  // closes the innermost object or array
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view text) = 0;
  virtual void Number(std::string_view literal) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;
};

// The strict test of CheckStrict (size cap included), with the deviations in `options` (a set
// of ReadOption) and values nested at most `max_depth` deep. With `members`, the members of a
// top-level object are recorded; with `sink`, every token is passed on.
Status Scan(std::string_view doc, const StrictLimits& limits, uint32_t options, int max_depth,
            std::vector<Member>* members, ScanSink* sink);

}  // namespace vantora::json::internal
