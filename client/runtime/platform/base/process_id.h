// Process identities for port headers: the system's id of a process, and that id together with
// the process's start time, which keeps naming one process after its id is reused.
#pragma once

#include <cstdint>

namespace vantora::platform {

// A Linux pid or a Windows process id; both fit in 31 bits.
using ProcessId = std::int32_t;

struct ProcessStamp {
  ProcessId pid = 0;
  // Start time in clock ticks since boot (Linux: field 22 of /proc/<pid>/stat).
  uint64_t start_ticks = 0;

  friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

}  // namespace vantora::platform
