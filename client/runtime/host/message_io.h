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
// error, a syntax error or `limit` bytes without a complete value are errors. A value that runs
// past `limit` is still read, and dropped, until it ends or `read_through` bytes have been read
// in all, so that a sender whose write has to finish before it reads an answer gets to it;
// `before_read_through` runs first (the caller answers there, so a sender that has written all
// it will write and waits for the answer gets it at once).
Result<std::string> ReadFirstValue(const ReadSomeFn& read, size_t limit, size_t read_through = 0,
                                   const std::function<void()>& before_read_through = {});

}  // namespace vantora::host
