// Standard streams and other stream handles (pipe ends): whole writes, single reads, and reads
// that also end with a context. The handles are borrowed: nothing here closes them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform {

// A borrowed stream handle: a `FileHandle` (a pipe end, say) converts to it by itself.
using StreamHandle = HandleRef;

StreamHandle StandardInput();
StreamHandle StandardOutput();
StreamHandle StandardError();

// Writes every byte, retrying interrupted and partial writes. It allocates nothing, so a fault
// report may use it; false when the stream refused a write (closed reader, full disk …).
bool WriteAll(StreamHandle stream, std::string_view data);

// One read of at most out.size() bytes, blocking until something arrives; 0 at the end of the
// stream. The error text is the system's.
Result<size_t> ReadSome(StreamHandle stream, std::span<char> out);
// The same, waiting only while `ctx` runs: its error once it has ended, even with input waiting.
Result<size_t> ReadSome(const Context& ctx, StreamHandle stream, std::span<char> out);

// A write to a pipe whose reader is gone fails with an error on the calling thread, instead of
// ending the process.
void ReportBrokenPipesOnThisThread();

}  // namespace vantora::platform
