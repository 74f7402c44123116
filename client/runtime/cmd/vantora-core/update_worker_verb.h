// `--update-worker <jobId>`: the elevated update worker, run from its copy in the staging
// folder. Exit code 1 when the worker ends with an error, 0 otherwise.
#pragma once

#include <string_view>

#include "client/runtime/update/worker.h"

namespace vantora::core {

// The program runs the worker with its defaults; a test program serving a test install gives
// the manifest keys and signer pin it made.
int RunUpdateWorkerVerb(std::string_view job_id, const update::WorkerOptions& options = {});

}  // namespace vantora::core
