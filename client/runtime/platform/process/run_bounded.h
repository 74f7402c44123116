// Running a program to completion within a time limit and collecting its output, as the system
// tools are run: a child that overstays is killed.
#pragma once

#include <cstddef>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/spawn.h"

namespace vantora::platform {

struct OutputCaps {
  size_t stdout_bytes = size_t{1} << 20;
  size_t stderr_bytes = size_t{1} << 20;
};

struct BoundedRun {
  ExitInfo exit;  // exit_code -1 when the child was killed
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  // Output beyond the cap was read and dropped, so the child never blocks on a full pipe.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Starts the child with its standard output piped (standard error too, unless merged into it or
// discarded), waits at most `timeout`, and returns what it printed. When the time is up the
// child (and the process group it leads, if any) is killed and `timed_out` is set. When `ctx`
// ends first the child is killed likewise and the context's error is returned.
Result<BoundedRun> RunBounded(const Context& ctx, SpawnOptions options, Duration timeout,
                              OutputCaps caps = {});

}  // namespace vantora::platform
