// Recovery identifiers: the names of journal records, route sessions, adapter intents, crash
// guard records and lifecycle sessions.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::journal {

// "tx-" and 32 lower-case hex digits from 16 cryptographically random bytes (35 characters).
// A failing random source returns its error and no identifier.
Result<std::string> NewRecoveryID();

// 1 to 128 characters, each one of A-Z, a-z, 0-9, '-', '.', '_'. Compared byte for byte.
bool validRecoveryID(std::string_view id);

}  // namespace vantora::journal
