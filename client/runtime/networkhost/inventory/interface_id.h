// Interface identity: the canonical GUID text every interface is known by, the index range and
// the rule by which a wanted GUID matches the one a table row carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::inventory {

// White space trimmed, every leading and trailing brace removed, lower-cased. Does not validate.
std::string normalizeInterfaceID(std::string_view text);

// 36 characters of lower-case hex digits with "-" at 8, 13, 18 and 23, not the all-zero GUID.
bool validInterfaceID(std::string_view text);

// 1..4294967295: a non-zero 32-bit interface index.
bool validInterfaceIndex(int64_t index);

// Both texts normalised; an empty wanted GUID matches anything, otherwise they must be equal.
bool interfaceIdentityMatches(std::string_view desired, std::string_view existing);

// The normalised identifier of the first row with `index` whose identifier is valid; else
// ErrInterfaceIdentityUnavailable.
Result<std::string> findInterfaceID(const std::vector<InterfaceSnapshot>& rows, int64_t index);

}  // namespace vantora::networkhost::inventory
