// The kill-on-close job: once joined, every child this process starts later (and the children
// those start) dies when this process ends, however it ends, SIGKILL included.
#pragma once

#include <cstdint>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// Job limit flags as Windows defines them.
inline constexpr uint32_t kJobLimitBreakawayOk = 0x0800;
inline constexpr uint32_t kJobLimitKillOnJobClose = 0x2000;

// Puts this process into a new anonymous kill-on-close job (0x2000, plus 0x800 when children
// may break away with SpawnOptions::breakaway_from_job). A process cannot leave the job; a
// second call keeps the first job and only narrows breakaway.
//
// Linux: this process becomes a child subreaper; a keeper process (session of its own) learns
// of every child and, the moment this process is gone, stops and kills every child's process
// group, session and descendants; each contained child also gets PR_SET_PDEATHSIG(SIGKILL).
Status JoinNewKillOnCloseJob(bool breakaway_ok);

bool InKillOnCloseJob();

// Descendants that left the children's process groups (a new session, say) are taken into the
// job by a periodic look, about once a second; this makes that look now and returns after it.
Status RefreshKillOnCloseJob();

}  // namespace vantora::platform
