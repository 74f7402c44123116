// Rows a snapshot of processes lists after the real ones: on Linux, the processes the emulated
// machine pretends to run (<machine root>/processes.json).
#pragma once

#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {

// [{"pid": n, "name": "text"}, …]; a missing file adds none, a malformed one fails with 1359.
Result<std::vector<ProcessEntry>> ExtraProcessRows();

}  // namespace vantora::platform
