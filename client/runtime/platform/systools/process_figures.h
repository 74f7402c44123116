// What Get-Process shows of a running process beyond its id and name: its working set and the
// processor time it used. Either is absent when the process cannot be read (it ended, or it is
// only a row of the emulated process list).
#pragma once

#include <cstdint>
#include <optional>

#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform {

struct ProcessFigures {
  std::optional<uint64_t> working_set_bytes;
  std::optional<double> cpu_seconds;  // user and kernel time together
};

ProcessFigures ReadProcessFigures(ProcessId pid);

}  // namespace vantora::platform
