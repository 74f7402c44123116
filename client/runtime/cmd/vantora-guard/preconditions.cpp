/*
 * Answers two questions about the machine as it is now, one from the service manager and one from
 * a process snapshot. When a question can't be answered, the error goes back as a refusal. An
 * answer holds just for the moment it was taken, so a release asks both questions twice.
 */
#include "client/runtime/cmd/vantora-guard/preconditions.h"

#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/scm/service_control.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::guardtool {

Status serviceStopped() {
  Result<platform::ServiceRecord> service = platform::QueryService(platform::kVantoraServiceName);
  if (!service) {
    // A service that isn't installed can't be running, so this one error counts as stopped.
    if (service.error().HasWinCode(win::kErrorServiceDoesNotExist)) return OkStatus();
    return service.error();
  }
  if (service->status.state != platform::kServiceStopped) return Error(kServiceActive);
  return OkStatus();
}

Status noCoreProcess() {
  Result<std::vector<platform::ProcessEntry>> processes = platform::Snapshot();
  if (!processes) return processes.error();
  for (const platform::ProcessEntry& process : *processes) {
    // Compared as Windows compares image names; here that also matches the name without ".exe".
    if (platform::SameExecutableName(process.image_name, kCoreImageName)) {
      return Error(kCoreProcessActive);
    }
  }
  return OkStatus();
}

}  // namespace vantora::guardtool
