// What Spawn asks of the jobs this process belongs to: containment of each new child in the
// kill-on-close job and membership in the named jobs the process joined.
#pragma once

#include <cstdint>
#include <functional>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform::process_internal {

struct KillJobState {
  bool joined = false;
  bool breakaway_ok = true;
};

KillJobState CurrentKillJob();

// Runs `fork_task` on the kill-on-close job's forking thread when the process is in that job,
// else on the calling thread. The parent-death signal of a child follows the thread that forked
// it, so contained children are forked by a thread that lives as long as the process.
void RunForkTask(const std::function<void()>& fork_task);

// Tells the job's keeper about a new child: contained (its process group is killed with the
// job) or exempt (it broke away; neither it nor its descendants are touched).
Status TrackKillJobChild(ProcessId pid, uint64_t start_ticks, bool exempt);

// True once this process is a child subreaper: orphans it adopts are reaped by the process port.
bool AdoptsOrphans();

// Named (emulated) jobs this process joined.
bool NamedJobsAllowBreakaway();
Status AddChildToNamedJobs(ProcessId pid, uint64_t start_ticks);

}  // namespace vantora::platform::process_internal
