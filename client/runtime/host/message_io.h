// Reading one control message from a stream: bytes arrive until the first JSON value is
// complete, through the 131072-byte limit; what follows the value is never read.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// Reads at least one byte into the buffer, 0 at end of stream, or fails.
using ReadSomeFn = std::function<Result<size_t>(std::span<char> buffer)>;

// The text of the first JSON value (white space before it dropped). The stream ending, a read
// error, a syntax error or `limit` bytes without a complete value are errors.
Result<std::string> ReadFirstValue(const ReadSomeFn& read, size_t limit);

}  // namespace vantora::host
