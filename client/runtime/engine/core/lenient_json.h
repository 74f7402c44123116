// How the engine component reads the documents it does not own (build records, the Nimbar
// payload): the shared JSON reader and binder with the lenient options. Unknown members are
// ignored, member names match without regard to ASCII case and, of several matching members,
// the last one in the document wins; null reads as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::engine {

inline constexpr uint32_t kLenientRead =
    json::kAllowDuplicateKeys | json::kSkipByteOrderMark | json::kRefuseNumberOverflow;

inline constexpr json::BindOptions kLenientBind{.ascii_case_keys = true,
                                                .last_duplicate_wins = true,
                                                .ignore_unknown = true,
                                                .null_is_absent = true};

// The document's object, read with kLenientRead and nesting capped at json::kLenientMaxDepth.
// `null` reads as an empty object; any other non-object is an error.
Result<nlohmann::ordered_json> ParseLenientObject(std::string_view text);

// Overwrites every string held in the document with zeros (for documents that carried a key).
void WipeStrings(nlohmann::ordered_json& document);

}  // namespace vantora::engine
