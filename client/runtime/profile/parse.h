// The strict profile parser every reader of a profile document goes through.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {

inline constexpr size_t kMaxProfileBytes = 65536;

// One JSON object of 1 to 65536 bytes, only the listed keys at every level, values of the right
// kind, and every rule of rules.h. Any failure is ErrInvalid. The profile comes back exactly as
// written (no trimming or case folding).
Result<Profile> Parse(std::string_view document);

}  // namespace vantora::profile
