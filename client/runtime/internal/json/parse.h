// Parsing a trusted document: the strict test and the tree in one pass.
#pragma once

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

}  // namespace vantora::json
