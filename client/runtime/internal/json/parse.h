// Parsing a document into a tree in one pass with the strict test, or with the test relaxed by
// ReadOption flags for documents that come from outside and are read leniently.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json {

// The value of a document that passes CheckStrict (limits included); else CheckStrict's error.
// Numbers follow nlohmann's rules (integer literals as int64 or uint64 when they fit, others
// as double), except that a number beyond the range of double is kept as an infinity instead
// of failing the whole document: binding it to an integer or double field refuses it there.
Result<nlohmann::json> ParseStrict(std::string_view doc, const StrictLimits& limits = {});

// The value of `doc` read with `options` (a set of ReadOption) and values nested at most
// `max_depth` deep; numbers as ParseStrict keeps them. Read(doc) is ParseStrict(doc).
//
//   Result<nlohmann::ordered_json> v =
//       ReadOrdered(body, kAllowDuplicateKeys | kSkipByteOrderMark, kLenientMaxDepth);
Result<nlohmann::json> Read(std::string_view doc, uint32_t options = kReadStrict,
                            int max_depth = kMaxDepth);
// The same into a tree that keeps member order.
Result<nlohmann::ordered_json> ReadOrdered(std::string_view doc, uint32_t options = kReadStrict,
                                           int max_depth = kMaxDepth);

}  // namespace vantora::json
