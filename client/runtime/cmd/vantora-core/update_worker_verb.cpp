#include "client/runtime/cmd/vantora-core/update_worker_verb.h"

#include <cstdio>
#include <string>

#include "client/runtime/update/worker.h"

namespace vantora::core {

int RunUpdateWorkerVerb(std::string_view job_id) {
  Status done = update::RunWorker(job_id);
  if (!done) {
    // Nobody reads the worker's streams (they are the null device); the job's outcome is in
    // the staging folder's state and log.
    std::fputs(("update worker: " + done.error().Text() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vantora::core
