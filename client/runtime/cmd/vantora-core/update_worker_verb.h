// `--update-worker <jobId>`: the elevated update worker, run from its copy in the staging
// folder. Exit code 1 when the worker ends with an error, 0 otherwise.
#pragma once

#include <string_view>

namespace vantora::core {

int RunUpdateWorkerVerb(std::string_view job_id);

}  // namespace vantora::core
