// Lenient reading of the documents the engine component does not own (build records, the
// Nimbar payload): unknown members are ignored, member names match without regard to ASCII case
// and, of several matching members, the last one in the document wins.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// The document's object. `null` reads as an empty object; any other non-object is an error.
Result<nlohmann::ordered_json> ParseLenientObject(std::string_view text);

// The value of the last member whose name equals `name` ignoring ASCII case, or null.
const nlohmann::ordered_json* FindLenientMember(const nlohmann::ordered_json& object,
                                                std::string_view name);

// Each leaves `out` unchanged for an absent or null member and fails for a value of another
// type. Integers must be whole numbers that fit.
Status ReadLenientString(const nlohmann::ordered_json& object, std::string_view name,
                         std::string* out);
Status ReadLenientInt(const nlohmann::ordered_json& object, std::string_view name, int64_t* out);

// Overwrites every string held in the document with zeros (for documents that carried a key).
void WipeStrings(nlohmann::ordered_json& document);

}  // namespace vantora::engine
