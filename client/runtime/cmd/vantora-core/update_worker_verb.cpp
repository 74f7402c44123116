#include "client/runtime/cmd/vantora-core/update_worker_verb.h"

#include <cstdio>
#include <string>

#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::core {

int RunUpdateWorkerVerb(std::string_view job_id, const update::WorkerOptions& options) {
  // The worker gets only the system environment: its machine is the one its Windows folder
  // belongs to.
  platform::AdoptMachineRootOfSystemRoot();
  Status done = update::RunWorker(job_id, options);
  if (!done) {
    // Nobody reads the worker's streams (they are the null device); the job's outcome is in
    // the staging folder's state and log.
    std::fputs(("update worker: " + done.error().Text() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vantora::core
