// Compact JSON text of the documents this package builds (profiles and core configurations).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

// The compact text of `value`, members in insertion order. Text that is not UTF-8 gives a
// json::kInvalid error instead of being replaced.
Result<std::string> DumpCompact(const nlohmann::ordered_json& value);

}  // namespace vantora::profile
